// Checksumming runs over loop-backed disks in the disk lab: data written
// through the device node, digests checked against OpenSSL and libxxhash
// over the backing files, chunks read past the page cache or through it,
// a disk removed while it is read, one shrunk after it was probed.
#include <fcntl.h>
#include <linux/fs.h>
#include <openssl/sha.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/format.h"
#include "tests/disklab/guard.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/testing_util.h"
#include "vantor-replicator/worker/worker.h"

DISKLAB_GUARD_ALL_TESTS();

namespace replicator::storage {
namespace {

constexpr int64_t kChunk = 1 << 20;

int64_t deviceSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  uint64_t size = 0;
  int r = ::ioctl(fd, BLKGETSIZE64, &size);
  ::close(fd);
  return r == 0 ? static_cast<int64_t>(size) : -1;
}

// Writes data through the device node and flushes it to the backing file.
void writeDevice(const std::string& path, const std::vector<uint8_t>& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(::fsync(fd), 0);
  ::close(fd);
}

std::vector<uint8_t> randomBytes(size_t n, uint64_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::string digest(const std::string& algo, const uint8_t* p, size_t n) {
  if (algo == "xxhash") return std::to_string((unsigned long long)XXH64(p, n, 0));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, n, d);
  std::string out;
  for (unsigned char c : d) out += platform::Sprintf("%02x", c);
  return out;
}

std::shared_ptr<BlockVolume> volume(const std::string& name, const std::string& algo,
                                    int64_t chunk = kChunk) {
  auto v = std::make_shared<BlockVolume>();
  v->Name = name;
  v->Path = "/dev/" + name;
  v->Size = deviceSize(v->Path);
  v->ChunkSize = chunk;
  v->ChecksumAlgo = algo;
  return v;
}

// The device held open: its page cache is dropped when its last handle
// closes, so what a run left in it is seen only through a handle that was
// open throughout.
class heldDevice {
 public:
  explicit heldDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~heldDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Drops the clean cached pages (dirty ones are written first).
  bool DropCache() const { return ::ioctl(fd_, BLKFLSBUF, 0) == 0; }
  // How many pages of the first size bytes are in the page cache; -1 when
  // that cannot be told.
  int64_t CachedPages(int64_t size) const {
    void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) return -1;
    const long page = ::sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> in((static_cast<size_t>(size) + page - 1) / page);
    int64_t n = -1;
    if (::mincore(p, static_cast<size_t>(size), in.data()) == 0) {
      n = 0;
      for (unsigned char c : in) n += c & 1;
    }
    ::munmap(p, static_cast<size_t>(size));
    return n;
  }

 private:
  int fd_;
};

class ChecksumLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { worker::InitWorkers(); }
  void TearDown() override {
    SetChunkReadHookForTesting(nullptr);
    SetDirectReads(false);
  }
};

TEST_F(ChecksumLabTest, ChunksOfRealDisksMatchTheirBackingFiles) {
  struct Disk {
    const char* name;
    int64_t size;
    std::vector<int64_t> lengths;
  };
  const std::vector<Disk> disks = {
      {"sdb", 3 * kChunk, {kChunk, kChunk, kChunk}},
      {"sdc", 3 * kChunk + 512, {kChunk, kChunk, kChunk, 512}},
      {"sdd", 64 * 1024, {64 * 1024}},
      {"sde", 2 * kChunk, {kChunk, kChunk}},  // 4096-byte sectors
  };
  for (const Disk& d : disks) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(deviceSize(std::string("/dev/") + d.name), d.size);
    writeDevice(std::string("/dev/") + d.name, randomBytes(d.size, d.size));
    const std::vector<uint8_t> backing = readFile(disklab::BackingFile(d.name));
    ASSERT_GE(backing.size(), static_cast<size_t>(d.size));
    for (const char* algo : {"sha256", "xxhash"}) {
      SCOPED_TRACE(algo);
      auto vol = volume(d.name, algo);
      auto r = vol->ComputeChunks();
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ((*r)->size(), d.lengths.size());
      int64_t off = 0;
      for (size_t i = 0; i < d.lengths.size(); ++i) {
        const DiskChunk& c = (**r)[i];
        EXPECT_EQ(c.Offset, off);
        EXPECT_EQ(c.Length, d.lengths[i]);
        EXPECT_EQ(c.Checksum, digest(algo, backing.data() + off, d.lengths[i])) << "chunk " << i;
        off += d.lengths[i];
      }
      EXPECT_EQ(vol->GetChecksumStatus().Percentage, 100);
      EXPECT_EQ(vol->Status(), "idle");
    }
  }
}

// With direct reads on, chunk sizes that line up with the blocks are read
// past the page cache, others through it; with them off (the default) every
// chunk goes through it. All give the digests of the bytes on the disk, and
// only reads through the cache leave them cached.
TEST_F(ChecksumLabTest, ChunkSizesWithAndWithoutBlockAlignment) {
  struct Case {
    const char* disk;
    int64_t chunk;
    bool direct;  // direct reads on
    bool cached;  // read through the page cache
  };
  const std::vector<Case> cases = {
      {"sdc", kChunk, true, false},       // last chunk of 512 bytes
      {"sdc", 3 * 4096, true, false},     // many small chunks
      {"sde", 8192, true, false},         // 4096-byte sectors
      {"sdc", kChunk + 512, true, true},  // sector-aligned, not page-aligned
      {"sdc", 1000000, true, true},       // offsets off every block
      {"sdd", 100 * 1000, true, true},    // larger than the disk
      {"sdc", kChunk, false, true},       // the default
      {"sde", 8192, false, true},
  };
  for (const Case& c : cases) {
    const std::string path = std::string("/dev/") + c.disk;
    SCOPED_TRACE(path + " chunk " + std::to_string(c.chunk) + (c.direct ? " direct" : ""));
    SetDirectReads(c.direct);
    const int64_t size = deviceSize(path);
    writeDevice(path, randomBytes(size, c.chunk));
    const std::vector<uint8_t> backing = readFile(disklab::BackingFile(c.disk));
    ASSERT_GE(backing.size(), static_cast<size_t>(size));
    const heldDevice held(path);
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held.DropCache());
    ASSERT_EQ(held.CachedPages(size), 0);

    auto vol = volume(c.disk, "xxhash", c.chunk);
    auto r = vol->ComputeChunks();
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(static_cast<int64_t>((*r)->size()), (size + c.chunk - 1) / c.chunk);
    for (size_t i = 0; i < (*r)->size(); ++i) {
      const DiskChunk& got = (**r)[i];
      const int64_t off = static_cast<int64_t>(i) * c.chunk;
      const int64_t len = std::min(c.chunk, size - off);
      ASSERT_EQ(got.Offset, off) << "chunk " << i;
      ASSERT_EQ(got.Length, len) << "chunk " << i;
      ASSERT_EQ(got.Checksum, digest("xxhash", backing.data() + off, len)) << "chunk " << i;
    }
    if (c.cached) {
      EXPECT_GT(held.CachedPages(size), 0);
    } else {
      EXPECT_EQ(held.CachedPages(size), 0);
    }
  }
}

// Bytes written to the device and not yet flushed from its page cache are
// what a run reads, past the cache or through it.
TEST_F(ChecksumLabTest, UnflushedWritesAreWhatTheRunReads) {
  SetDirectReads(true);
  for (int64_t chunk : {kChunk, kChunk + 512}) {
    SCOPED_TRACE(chunk);
    const int64_t size = deviceSize("/dev/sdb");
    writeDevice("/dev/sdb", randomBytes(size, 11));
    const std::vector<uint8_t> data = randomBytes(size, 12 + chunk);
    int fd = ::open("/dev/sdb", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
    auto vol = volume("sdb", "sha256", chunk);
    auto r = vol->ComputeChunks();
    ::close(fd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    for (size_t i = 0; i < (*r)->size(); ++i) {
      const DiskChunk& got = (**r)[i];
      EXPECT_EQ(got.Checksum, digest("sha256", data.data() + got.Offset, got.Length))
          << "chunk " << i;
    }
  }
}

// A read past the cache that the device refuses as invalid is made again
// through the cache, and the run goes on there; the same refusal of a read
// through the cache fails the run.
TEST_F(ChecksumLabTest, RefusedReadPastTheCache) {
  SetDirectReads(true);
  struct Case {
    int64_t chunk;
    bool ok;
  };
  for (const Case& c : {Case{kChunk, true}, Case{kChunk + 512, false}}) {
    SCOPED_TRACE(c.chunk);
    const int64_t size = deviceSize("/dev/sdc");
    const std::vector<uint8_t> data = randomBytes(size, 21);
    writeDevice("/dev/sdc", data);
    const heldDevice held("/dev/sdc");
    ASSERT_TRUE(held.ok());
    ASSERT_TRUE(held.DropCache());
    std::atomic<int> refused{0};
    const int64_t at = c.chunk;  // the second chunk's first read
    SetChunkReadHookForTesting([&](const std::string&, int64_t off, int64_t) {
      if (off == at && refused.fetch_add(1) == 0) return ReadFault{EINVAL, -1};
      return ReadFault{};
    });
    auto vol = volume("sdc", "sha256", c.chunk);
    auto r = vol->ComputeChunks();
    SetChunkReadHookForTesting(nullptr);
    EXPECT_EQ(refused.load(), c.ok ? 2 : 1);
    if (!c.ok) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(
          r.error().message(),
          platform::Sprintf("failed to read disk at pos %lld: read /dev/sdc: invalid argument",
                            static_cast<long long>(at)));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ((*r)->size(), 4u);
    for (size_t i = 0; i < (*r)->size(); ++i) {
      const DiskChunk& got = (**r)[i];
      EXPECT_EQ(got.Checksum, digest("sha256", data.data() + got.Offset, got.Length))
          << "chunk " << i;
    }
    // From the refused read on, the chunks went through the cache.
    EXPECT_GT(held.CachedPages(size), 0);
  }
}

TEST_F(ChecksumLabTest, NearlyZeroChunkOnADiskIsKeptWhenZeroChunksAreSkipped) {
  std::vector<uint8_t> data(3 * kChunk, 0);
  data[2 * kChunk - 1] = 0x80;
  writeDevice("/dev/sdb", data);
  auto vol = volume("sdb", "sha256");
  ASSERT_TRUE(vol->ComputeChunks().ok());
  ChunkList kept = vol->GetChunks(true);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Offset, kChunk);
  EXPECT_EQ(vol->GetChunks(false)->size(), 3u);
}

TEST_F(ChecksumLabTest, DiskRemovedDuringTheRun) {
  writeDevice("/dev/sdv", randomBytes(4 * kChunk, 3));
  // The lab takes the disk away while the run is between chunks; the read
  // that follows fails as reads of a vanished device do.
  SetChunkReadHookForTesting([](const std::string& dev, int64_t off, int64_t) {
    if (off != 2 * kChunk) return ReadFault{};
    EXPECT_EQ(disklab::Run({"remove", "sdv"}), 0);
    EXPECT_NE(::access(dev.c_str(), F_OK), 0);
    return ReadFault{ENXIO, -1};
  });
  testing_util::StderrCapture log;
  auto vol = volume("sdv", "xxhash");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::IsOperationInterrupted(r.error()));
  EXPECT_EQ(r.error().message(), "Device /dev/sdv disappeared");
  EXPECT_EQ(vol->GetChecksumStatus().ErrorMessage, "Device /dev/sdv disappeared");
  EXPECT_EQ(vol->Status(), "error");
  EXPECT_TRUE(vol->Chunks()->empty());
  EXPECT_EQ(log.CountLines("device /dev/sdv disappeared while computing chunks"), 1) << log.Text();
}

TEST_F(ChecksumLabTest, ReadErrorOnAPresentDisk) {
  SetChunkReadHookForTesting([](const std::string&, int64_t off, int64_t) {
    return off == kChunk ? ReadFault{EIO, -1} : ReadFault{};
  });
  auto vol = volume("sdb", "sha256");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(errors::IsOperationInterrupted(r.error()));
  EXPECT_EQ(r.error().message(),
            "failed to read disk at pos 1048576: read /dev/sdb: input/output error");
}

TEST_F(ChecksumLabTest, DiskShrunkAfterProbing) {
  const std::vector<uint8_t> data = randomBytes(4 * kChunk, 4);
  writeDevice("/dev/sds", data);
  auto vol = volume("sds", "sha256");  // probed at 4 MiB
  ASSERT_EQ(vol->Size, 4 * kChunk);
  // Shrink the loop device to 2 MiB from the namespace that owns it.
  ASSERT_EQ(::truncate(disklab::BackingFile("sds").c_str(), 2 * kChunk), 0);
  const char* host = std::getenv("DISKLAB_HOST_PID");
  ASSERT_NE(host, nullptr);
  std::string cmd =
      std::string("nsenter -t ") + host + " -m -- losetup -c " + disklab::Fact("sds", "loop");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  ASSERT_EQ(deviceSize("/dev/sds"), 2 * kChunk);

  auto r = vol->ComputeChunks();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->size(), 4u);
  EXPECT_EQ((**r)[1].Checksum, digest("sha256", data.data() + kChunk, kChunk));
  EXPECT_EQ((**r)[2], DiskChunk{});
  EXPECT_EQ((**r)[3], DiskChunk{});
}

}  // namespace
}  // namespace replicator::storage
