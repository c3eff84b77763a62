// The hashing pool over loop-backed disks in the disk lab: ranges of every
// alignment read past the page cache, the bytes of writes not yet flushed,
// and a direct read the device refuses made again through the cache.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/base/devread.h"
#include "platform/base/fd.h"
#include "tests/disklab/guard.h"
#include "vantor-writer/storage/checksums.h"
#include "vantor-writer/storage/testing.h"

DISKLAB_GUARD_ALL_TESTS();

namespace writer::storage {
namespace {

using testing::MixedData;
using testing::Sha256Hex;
using testing::Xxh64;

int64_t deviceSize(int fd) {
  uint64_t size = 0;
  return ::ioctl(fd, BLKGETSIZE64, &size) == 0 ? static_cast<int64_t>(size) : -1;
}

// A disk of the lab held open for the whole test: its page cache is dropped
// when its last handle closes, so what a run left cached is seen only
// through a handle that was open throughout.
class heldDisk {
 public:
  explicit heldDisk(const std::string& name)
      : path_("/dev/" + name), fd_(::open(path_.c_str(), O_RDWR | O_CLOEXEC)) {}
  bool ok() const { return fd_.valid(); }
  const std::string& path() const { return path_; }
  int fd() const { return fd_.get(); }
  int64_t size() const { return deviceSize(fd_.get()); }
  // Writes data at offset through the page cache, and leaves it there
  // (dirty) unless flushed.
  bool Write(const std::string& data, int64_t offset) const {
    return ::pwrite(fd_.get(), data.data(), data.size(), offset) ==
           static_cast<ssize_t>(data.size());
  }
  // Writes the dirty pages back and drops the clean cached ones.
  bool DropCache() const {
    return ::fsync(fd_.get()) == 0 && ::ioctl(fd_.get(), BLKFLSBUF, 0) == 0;
  }
  // How many pages of the disk are in its page cache; -1 when that cannot
  // be told.
  int64_t CachedPages() const {
    const size_t len = static_cast<size_t>(size());
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd_.get(), 0);
    if (p == MAP_FAILED) return -1;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> in((len + page - 1) / page);
    int64_t n = -1;
    if (::mincore(p, len, in.data()) == 0) {
      n = 0;
      for (unsigned char c : in) n += c & 1;
    }
    ::munmap(p, len);
    return n;
  }

 private:
  std::string path_;
  platform::UniqueFd fd_;
};

std::string checksumOf(const std::string& algo, const std::string& bytes) {
  return algo == "sha256" ? Sha256Hex(bytes) : Xxh64(bytes);
}

// Runs the pool over r, read through a handle of its own as the writer's
// read side does.
platform::Result<std::vector<ChunkChecksum>> run(HashPool& pool, const heldDisk& d,
                                                 const ChecksumRange& r) {
  platform::UniqueFd fd(::open(d.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return platform::Error::FromErrno("open " + d.path(), errno);
  std::vector<ChunkChecksum> got;
  platform::Error e = pool.Run(fd.get(), d.path(), r, d.size(), [&](const ChunkChecksum& c) {
    got.push_back(c);
    return true;
  });
  if (e) return e;
  return got;
}

// The chunks of ranges that line up with the blocks and ranges that do not,
// on disks of 512- and 4096-byte sectors and one whose end is off every
// page: every chunk is the hash of its very bytes, in order; with direct
// reads none of them went through the page cache, without them they did.
TEST(HashPoolLab, RangesOfEveryAlignmentAreReadPastTheCache) {
  struct Case {
    const char* disk;
    const char* algo;
    int64_t chunk, offset, length;
    bool direct = true;
  };
  const Case cases[] = {
      {"sdb", "sha256", 1 << 20, 0, -1},                        // whole, aligned chunks
      {"sdb", "xxhash", 1'500'000, 0, -1},                      // chunks off every block
      {"sdb", "sha256", 1000, 12345, 4500},                     // offset and length off every block
      {"sdb", "xxhash", 3 << 20, 4097, (3 << 20) + 1},          // chunks longer than a read
      {"sdb", "sha256", 1 << 20, 4'000'000, int64_t{1} << 40},  // past the end: cut
      {"sdc", "xxhash", 1 << 20, 0, -1},                        // a last chunk of 512 bytes
      {"sdc", "sha256", 4096, (3 << 20) - 100, -1},             // the tail off a page
      {"sde", "xxhash", 8192, 0, -1},                           // 4096-byte sectors
      {"sde", "sha256", 777, 4095, 20'000},                     // 4096-byte sectors, off blocks
      {"sdb", "sha256", 1000, 12345, 4500, false},              // through the cache
      {"sdc", "xxhash", 1 << 20, 0, -1, false},
  };
  HashPool direct(3, true), cached(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.disk) + " " + c.algo + " chunk " + std::to_string(c.chunk) + " @" +
                 std::to_string(c.offset) + "+" + std::to_string(c.length) +
                 (c.direct ? " direct" : " cached"));
    const heldDisk d(c.disk);
    ASSERT_TRUE(d.ok());
    const int64_t size = d.size();
    const std::string bytes = MixedData(static_cast<size_t>(size), static_cast<unsigned>(c.chunk));
    ASSERT_TRUE(d.Write(bytes, 0));
    ASSERT_TRUE(d.DropCache());
    ASSERT_EQ(d.CachedPages(), 0);

    auto got = run(c.direct ? direct : cached, d, {c.algo, c.chunk, c.offset, c.length});
    ASSERT_TRUE(got.ok()) << got.error().message();
    const int64_t end = c.length < 0 ? size : std::min(size, c.offset + c.length);
    int64_t pos = c.offset;
    for (const ChunkChecksum& k : *got) {
      ASSERT_EQ(k.Offset, pos);
      ASSERT_EQ(k.Length, std::min(c.chunk, end - pos)) << "chunk @" << pos;
      EXPECT_EQ(k.Checksum, checksumOf(c.algo, bytes.substr(k.Offset, k.Length)))
          << "chunk @" << pos;
      pos += k.Length;
    }
    EXPECT_EQ(pos, end);
    if (c.direct) {
      EXPECT_EQ(d.CachedPages(), 0);
    } else {
      EXPECT_GT(d.CachedPages(), 0);
    }
  }
}

// Writes just made through the page cache, not flushed, are what the chunks
// hash: a direct read of a range first writes its dirty pages back.
TEST(HashPoolLab, UnflushedWritesAreSeen) {
  const heldDisk d("sdc");
  ASSERT_TRUE(d.ok());
  const int64_t size = d.size();
  std::string bytes = MixedData(static_cast<size_t>(size), 5);
  ASSERT_TRUE(d.Write(bytes, 0));
  ASSERT_TRUE(d.DropCache());
  HashPool pool(2, true);
  const struct {
    int64_t offset;
    size_t length;
  } writes[] = {
      {0, 1},                   // the first byte
      {4095, 2},                // across a page
      {(1 << 20) - 300, 1000},  // across two chunks
      {1'234'567, 200'000},     // off every block, many pages
      {size - 700, 700},        // the end, off a page
  };
  unsigned seed = 100;
  for (const auto& w : writes) {
    SCOPED_TRACE(std::to_string(w.length) + " @" + std::to_string(w.offset));
    const std::string data = MixedData(w.length, ++seed);
    ASSERT_TRUE(d.Write(data, w.offset));
    bytes.replace(static_cast<size_t>(w.offset), w.length, data);
    for (const int64_t chunk : {int64_t{1} << 20, int64_t{100'000}}) {
      auto got = run(pool, d, {"sha256", chunk, 0, -1});
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(static_cast<int64_t>(got->size()), (size + chunk - 1) / chunk);
      for (const ChunkChecksum& k : *got) {
        EXPECT_EQ(k.Checksum, Sha256Hex(bytes.substr(k.Offset, k.Length)))
            << "chunk " << chunk << " @" << k.Offset;
      }
    }
  }
}

// The direct handle is opened only for a block device, and a read it
// refuses (a buffer off the alignment) is made through the plain handle,
// which the later reads then use as well.
TEST(DeviceReadsLab, DirectHandleAndItsFallback) {
  const heldDisk d("sdb");
  ASSERT_TRUE(d.ok());
  const std::string bytes = MixedData(1 << 16, 9);
  ASSERT_TRUE(d.Write(bytes, 0));

  const std::string file = "/tmp/devread-" + std::to_string(::getpid());
  {
    platform::UniqueFd f(::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(f.valid());
    ASSERT_EQ(::pwrite(f.get(), bytes.data(), 8192, 0), 8192);
    EXPECT_FALSE(platform::OpenDirectRead(file, f.get()).valid());
  }
  ::unlink(file.c_str());

  platform::UniqueFd plain(::open(d.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(plain.valid());
  platform::DeviceReads reads(plain.get(), platform::OpenDirectRead(d.path(), plain.get()));
  ASSERT_TRUE(reads.Direct());
  std::unique_ptr<char, decltype(&std::free)> mem(
      static_cast<char*>(std::aligned_alloc(4096, 3 * 4096)), &std::free);
  ASSERT_NE(mem, nullptr);
  char* aligned = mem.get();

  EXPECT_EQ(reads.Pread(aligned, 8192, 4096), 8192);
  EXPECT_EQ(std::string(aligned, 8192), bytes.substr(4096, 8192));
  EXPECT_TRUE(reads.Direct());

  EXPECT_EQ(reads.Pread(aligned + 1, 4096, 8192), 4096);
  EXPECT_EQ(std::string(aligned + 1, 4096), bytes.substr(8192, 4096));
  EXPECT_FALSE(reads.Direct());
  EXPECT_EQ(reads.Fd(), plain.get());
  // Through the cache now, even a read the direct handle would refuse.
  EXPECT_EQ(reads.Pread(aligned + 3, 100, 17), 100);
  EXPECT_EQ(std::string(aligned + 3, 100), bytes.substr(17, 100));
  // A failure of the plain handle is the caller's.
  EXPECT_FALSE(reads.FallBack(plain.get(), EINVAL));
}

}  // namespace
}  // namespace writer::storage
