// The worker against real block devices: loop devices over sparse files,
// presented to the worker under disk-like names in a private device
// directory. Needs root (losetup, mknod).
#include "vantor-writer/storage/storage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vantor-writer/errors/errors.h"
#include "vantor-writer/storage/testing.h"

namespace writer::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Sha256Hex;
using testing::StringBody;
using testing::Xxh64;

std::string Run(const std::string& cmd) {
  std::array<char, 256> buf;
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  while (fgets(buf.data(), buf.size(), p)) out += buf.data();
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A loop device over a sparse file, with a block node for it under a
// device directory of the test's own. Only this loop device is written.
class LoopDisk {
 public:
  LoopDisk(const fs::path& dir, const std::string& name, int64_t size) : size_(size) {
    image_ = dir / (name + ".img");
    { std::ofstream(image_.string()); }
    fs::resize_file(image_, size);
    loop_ = Run("losetup -f --show " + image_.string());
    if (loop_.rfind("/dev/loop", 0) != 0) {
      loop_.clear();
      return;
    }
    struct stat st;
    if (stat(loop_.c_str(), &st) != 0) return;
    node_ = dir / "dev" / name;
    if (mknod(node_.c_str(), S_IFBLK | 0600, st.st_rdev) != 0) node_.clear();
  }
  ~LoopDisk() {
    if (!loop_.empty()) Run("losetup -d " + loop_);
    std::error_code ec;
    fs::remove(image_, ec);
  }
  bool ok() const { return !loop_.empty() && !node_.empty(); }
  // What the disk holds, read through the loop device itself (the same
  // page cache the worker wrote through).
  std::string Contents() const {
    std::string s(size_, '\0');
    int fd = open(loop_.c_str(), O_RDONLY);
    ssize_t n = pread(fd, s.data(), s.size(), 0);
    close(fd);
    s.resize(n < 0 ? 0 : n);
    return s;
  }
  const std::string& loop() const { return loop_; }
  dev_t rdev() const {
    struct stat st;
    stat(loop_.c_str(), &st);
    return st.st_rdev;
  }

 private:
  int64_t size_;
  fs::path image_, node_;
  std::string loop_;
};

// Standard error redirected to a file while it lives.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = fs::temp_directory_path() /
            ("writer-log-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    fs::remove(path_);
  }
  void Restore() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  // The messages of the log lines (the date and time cut off).
  std::vector<std::string> Lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  static inline int counter_ = 0;
  fs::path path_;
  int saved_ = -1;
};

size_t Count(const std::vector<std::string>& lines, const std::string& l) {
  return std::count(lines.begin(), lines.end(), l);
}

// A write of body to dev under token at offset, the rest of it unset.
std::shared_ptr<DataPayload> Payload(platform::http::Body* body, const std::string& dev,
                                     const std::string& token, int64_t offset = 0) {
  auto p = std::make_shared<DataPayload>();
  p->Data = body;
  p->Dev = dev;
  p->Token = token;
  p->Offset = offset;
  return p;
}

constexpr int64_t kDiskSize = 4 << 20;

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for loop devices";
    dir_ = fs::temp_directory_path() /
           ("writer-storage-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "dev");
    for (const char* n : {"sdx", "sdy", "sdz"}) {
      disks_.push_back(std::make_unique<LoopDisk>(dir_, n, kDiskSize));
      if (!disks_.back()->ok()) GTEST_SKIP() << "no loop device";
    }
    options_.dev_dir = (dir_ / "dev").string();
  }
  void TearDown() override {
    worker_.reset();
    disks_.clear();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  WriterWorker& Worker() {
    if (!worker_) {
      worker_ = NewWriterWorker(options_);
      EXPECT_TRUE(worker_->Start().ok());
    }
    return *worker_;
  }
  platform::Error Write(const std::string& dev, const std::string& token, int64_t offset,
                        const std::string& enc, const std::string& body) {
    StringBody b(body, 100'000);
    auto p = Payload(&b, dev, token, offset);
    p->ContentType = enc;
    p->Size = static_cast<int64_t>(body.size());
    return Worker().Write(p);
  }

  fs::path dir_;
  std::vector<std::unique_ptr<LoopDisk>> disks_;
  WorkerOptions options_;
  std::unique_ptr<WriterWorker> worker_;
};

TEST_F(WorkerTest, AcquireAndReleaseByToken) {
  WriterWorker& w = Worker();
  StderrCapture cap;
  EXPECT_TRUE(w.Acquire("sdx", "t1").ok());
  EXPECT_TRUE(w.Acquire("sdx", "t1").ok());  // again, same token: no change
  EXPECT_EQ(w.AcquiredCount(), 1u);
  EXPECT_TRUE(w.Acquire("sdx", "t2").SameAs(errors::ErrAlreadyAcquired));
  EXPECT_TRUE(w.Release("sdx", "t2").SameAs(errors::ErrAccessDenied));
  EXPECT_TRUE(Write("sdx", "t2", 0, "", "x").SameAs(errors::ErrAlreadyAcquired));
  EXPECT_TRUE(Write("sdy", "t1", 0, "", "x").SameAs(errors::ErrNotAcquired));
  EXPECT_TRUE(w.Release("sdy", "t1").ok());  // never acquired
  EXPECT_EQ(w.AcquiredCount(), 1u);
  EXPECT_TRUE(w.Release("sdx", "t1").ok());
  EXPECT_EQ(w.AcquiredCount(), 0u);
  EXPECT_TRUE(Write("sdx", "t1", 0, "", "x").SameAs(errors::ErrNotAcquired));
  // Released means closed: the disk can be claimed again.
  EXPECT_TRUE(w.Acquire("sdx", "t2-and-more-than-8").ok());
  cap.Restore();
  // One line per change of hands; a repeated acquire or a release of
  // nothing changes nothing. Tokens are cut to 8 bytes.
  const std::string size = std::to_string(kDiskSize);
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{
                             "acquired sdx (" + size + " bytes) for token \"t1\"",
                             "released sdx for token \"t1\"",
                             "acquired sdx (" + size + " bytes) for token \"t2-and-m\"",
                         }));
}

TEST_F(WorkerTest, AcquireRefusesWhatIsNotAFreeBlockDevice) {
  const fs::path dev = dir_ / "dev";
  { std::ofstream(dev / "file") << "regular"; }
  ASSERT_EQ(mknod((dev / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  fs::create_symlink("/proc/self/fd/1", dev / "stdout");
  fs::create_directory(dev / "dir");
  // A second name for a disk that is already acquired.
  ASSERT_EQ(mknod((dev / "alias").c_str(), S_IFBLK | 0600, disks_[0]->rdev()), 0);
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  const std::string d = dev.string();
  struct {
    std::string name, want;
  } cases[] = {
      {"nope", "stat " + d + "/nope: no such file or directory"},
      {"file", d + "/file is not a block device"},
      {"null", d + "/null is not a block device"},
      {"stdout", d + "/stdout is not a block device"},
      {"dir", d + "/dir is not a block device"},
      {".", "invalid device name \".\""},
      {"..", "invalid device name \"..\""},
      {"", "invalid device name \"\""},
      {std::string("sd\0x", 4), "invalid device name \"sd\\x00x\""},
      {"a/b", "invalid device name \"a/b\""},
      {"alias",
       "failed to open " + d + "/alias: \"open " + d + "/alias: device or resource busy\""},
  };
  for (const auto& c : cases) {
    platform::Error e = w.Acquire(c.name, "t");
    EXPECT_EQ(e.message(), c.want) << c.name;
  }
  EXPECT_EQ(w.AcquiredCount(), 1u);
  // Nothing was written to the regular file.
  std::ifstream in(dev / "file");
  std::string s;
  std::getline(in, s);
  EXPECT_EQ(s, "regular");
}

TEST_F(WorkerTest, WritesLandOnTheDisk) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  std::string image(kDiskSize, '\0');
  auto put = [&](int64_t off, const std::string& s) {
    for (size_t i = 0; i < s.size() && off + static_cast<int64_t>(i) < kDiskSize; ++i) {
      image[off + i] = s[i];
    }
  };
  const std::string a = testing::MixedData(300'000, 11), b = testing::MixedData(200'000, 12);
  const std::string d = options_.dev_dir + "/sdx";
  struct {
    const char* name;
    int64_t offset;
    std::string enc, body, written, err;
  } cases[] = {
      {"plain at 0", 0, "", a, a, ""},
      {"plain in the middle", 1'000'001, "", b, b, ""},
      {"gzip", 2 << 20, "gzip", testing::Gzip(a), a, ""},
      {"gzip members", 100, "gzip", testing::Gzip(b) + testing::Gzip(a), b + a, ""},
      {"zlib", 3 << 20, "zlib", testing::Zlib(b), b, ""},
      {"deflate", 5000, "deflate", testing::Deflate(a), a, ""},
      {"unknown encoding written raw", 7, "br", testing::Gzip(b), testing::Gzip(b), ""},
      {"gzip in capitals", 9, "GZIP", testing::Gzip(a), a, ""},
      {"x-gzip", 1 << 20, "X-Gzip", testing::Gzip(b), b, ""},
      {"x-zlib is no coding: written raw", 8, "x-zlib", testing::Zlib(b), testing::Zlib(b), ""},
      {"empty plain body", 12345, "", "", "", ""},
      {"empty gzip body", 0, "gzip", "", "", "EOF"},
      {"bad gzip header", 0, "gzip", "hello world, not gzip", "", "gzip: invalid header"},
      {"bad gzip trailer", 600'000, "gzip",
       testing::Gzip(b).substr(0, testing::Gzip(b).size() - 8) + std::string(8, 'x'), b,
       "gzip: invalid checksum"},
      {"negative offset", -1, "", "zz", "", "seek " + d + ": invalid argument"},
      {"past the end", kDiskSize + 1, "", "zz", "", "seek " + d + ": invalid argument"},
      {"at the end", kDiskSize, "", "zz", "", "write " + d + ": no space left on device"},
      {"running past the end", kDiskSize - 10, "", a, a.substr(0, 10),
       "write " + d + ": no space left on device"},
  };
  for (const auto& c : cases) {
    platform::Error e = Write("sdx", "t", c.offset, c.enc, c.body);
    EXPECT_EQ(e.message(), c.err) << c.name;
    if (!c.written.empty()) put(c.offset, c.written);
    EXPECT_TRUE(disks_[0]->Contents() == image) << c.name;
  }
}

// A body that gives one byte per period, count times, then its end, and
// that a read deadline cuts short as the HTTP layer's would.
class SlowBody : public platform::http::Body {
 public:
  SlowBody(std::chrono::milliseconds period, int count) : period_(period), count_(count) {}
  platform::http::ReadResult Read(char* buf, size_t) override {
    reads_.fetch_add(1);
    if (sent_ == count_) return {0, true, {}};
    if (timeout_.count() > 0 && timeout_ < period_) {
      std::this_thread::sleep_for(timeout_);
      return {0, false, platform::Error::New("i/o timeout")};
    }
    std::this_thread::sleep_for(period_);
    buf[0] = 's';
    ++sent_;
    return {1, sent_ == count_, {}};
  }
  void SetReadTimeout(std::chrono::milliseconds d) override { timeout_ = d; }
  // True once the write loop has started reading this body.
  bool Started() const { return reads_.load() > 0; }

 private:
  std::chrono::milliseconds period_;
  int count_;
  int sent_ = 0;
  std::atomic<int> reads_{0};
  std::chrono::milliseconds timeout_{0};
};

TEST_F(WorkerTest, WritesAreServedOneAtATimeAcrossDisks) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  ASSERT_TRUE(w.Acquire("sdy", "u").ok());
  SlowBody body(50ms, 8);
  std::thread slow([&] {
    auto p = Payload(&body, "sdx", "t");
    EXPECT_TRUE(w.Write(p).ok());
  });
  // The second write is sent once the loop is busy with the slow one.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!body.Started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(body.Started());
  EXPECT_TRUE(Write("sdy", "u", 0, "", "fast").ok());
  // The loop served the fast write only after the slow one was on its disk
  // in full (when the slow write's own thread returns is another matter).
  EXPECT_EQ(disks_[0]->Contents().substr(0, 8), "ssssssss");
  EXPECT_EQ(disks_[1]->Contents().substr(0, 4), "fast");
  slow.join();
}

TEST_F(WorkerTest, StalledBodyFailsAndOthersGoOn) {
  options_.body_idle_timeout = 300ms;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  ASSERT_TRUE(w.Acquire("sdy", "u").ok());
  std::promise<platform::Error> stalled;
  SlowBody body(1h, 1);  // never sends
  std::thread t([&] {
    auto p = Payload(&body, "sdx", "t");
    p->ContentType = "gzip";  // the decoder's own task reads the body
    stalled.set_value(w.Write(p));
  });
  // The other write is sent once the stalled one is being read.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!body.Started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(body.Started());
  EXPECT_TRUE(Write("sdy", "u", 0, "", "other").ok());
  t.join();
  EXPECT_EQ(stalled.get_future().get().message(), "request body stalled: no data for 300ms");
  EXPECT_EQ(disks_[1]->Contents().substr(0, 5), "other");
}

TEST_F(WorkerTest, SlowBodyHitsTheTotalBound) {
  options_.body_total_timeout = 400ms;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  SlowBody body(100ms, 100);
  auto p = Payload(&body, "sdx", "t");
  EXPECT_EQ(w.Write(p).message(), "request body still arriving after 400ms");
  // What came before the bound stays written; the rest never arrives.
  const std::string head = disks_[0]->Contents().substr(0, 100);
  const auto sent = std::count(head.begin(), head.end(), 's');
  EXPECT_GE(sent, 2);
  EXPECT_LE(sent, 5);
}

TEST_F(WorkerTest, WriteTimeoutLeavesTheLoopRunning) {
  options_.write_timeout = 200ms;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  {
    auto body = std::make_unique<SlowBody>(100ms, 6);
    auto p = Payload(body.get(), "sdx", "t");
    EXPECT_TRUE(w.Write(p).SameAs(errors::ErrTimeout));
    // The requester frees its body; the loop must not read it any more.
  }
  EXPECT_TRUE(Write("sdx", "t", 100, "", "next").ok());
  EXPECT_EQ(disks_[0]->Contents().substr(100, 4), "next");
}

TEST_F(WorkerTest, ReleaseWaitsForTheWriteInProgress) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  SlowBody body(50ms, 6);
  std::thread t([&] {
    auto p = Payload(&body, "sdx", "t");
    EXPECT_TRUE(w.Write(p).ok());
  });
  // Release once the loop is inside the write.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!body.Started() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(body.Started());
  EXPECT_TRUE(w.Release("sdx", "t").ok());
  // Release returned after the loop finished the write: its bytes are on the
  // disk. (Whether the writing thread has run on since is not the point.)
  EXPECT_EQ(disks_[0]->Contents().substr(0, 6), "ssssss");
  t.join();
}

TEST_F(WorkerTest, PeriodicFlushLogs) {
  options_.flush_interval = 150ms;
  StderrCapture cap;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  const std::string sync_line = "running Sync on /dev/sdx";
  // Two flushes come, one interval apart, however busy the machine is.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (Count(cap.Lines(), sync_line) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(w.Release("sdx", "t").ok());
  const size_t at_release = Count(cap.Lines(), sync_line);
  EXPECT_GE(at_release, 2u);
  // None after the release: three intervals pass (a flush that should not
  // come gives no event to wait for).
  std::this_thread::sleep_for(450ms);
  cap.Restore();
  EXPECT_EQ(Count(cap.Lines(), sync_line), at_release);
}

TEST_F(WorkerTest, StopClosesEveryDevice) {
  for (int acquired : {0, 3}) {
    SCOPED_TRACE(acquired);
    StderrCapture cap;
    auto w = NewWriterWorker(options_);
    ASSERT_TRUE(w->Start().ok());
    const char* names[] = {"sdx", "sdy", "sdz"};
    for (int i = 0; i < acquired; ++i) ASSERT_TRUE(w->Acquire(names[i], "t").ok());
    EXPECT_TRUE(w->Stop().ok());
    EXPECT_EQ(w->AcquiredCount(), 0u);
    cap.Restore();
    std::vector<std::string> want = {"Loop has ended. Running cleanup", "Lock acquired"};
    std::vector<std::string> lines = cap.Lines();
    // First the acquires, one line each.
    ASSERT_GE(lines.size(), static_cast<size_t>(acquired));
    for (int i = 0; i < acquired; ++i) {
      EXPECT_EQ(lines[i].rfind(std::string("acquired ") + names[i] + " (", 0), 0u) << lines[i];
    }
    lines.erase(lines.begin(), lines.begin() + acquired);
    ASSERT_EQ(lines.size(), 4u + acquired);
    EXPECT_EQ(lines[0], want[0]);
    EXPECT_EQ(lines[1], want[1]);
    for (int i = 0; i < acquired; ++i) {
      EXPECT_EQ(Count(lines, std::string("Closing device: ") + names[i]), 1u);
    }
    EXPECT_EQ(lines[2 + acquired], "Waiting for devices to close");
    EXPECT_EQ(lines[3 + acquired], "devices are now closed");
    // Every disk is closed: another worker can claim them all.
    auto again = NewWriterWorker(options_);
    ASSERT_TRUE(again->Start().ok());
    for (const char* n : names) EXPECT_TRUE(again->Acquire(n, "t").ok()) << n;
    EXPECT_TRUE(again->Stop().ok());
  }
}

// Checksummed writes: the decoded bytes are held, checked, and only then
// written; a refused write leaves the disk as it was.
TEST_F(WorkerTest, ChecksummedWrites) {
  constexpr int64_t kBound = 1'500'000;  // more than one copy block
  options_.checksum_max_bytes = kBound;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  std::string image(kDiskSize, '\0');
  const std::string a = testing::MixedData(1'200'000, 41), b = testing::MixedData(90'000, 42);
  const std::string at_bound = testing::MixedData(kBound, 43);
  const std::string over = std::string(kBound + 1, '\0');
  std::string bad_trailer = testing::Gzip(b);
  bad_trailer[bad_trailer.size() - 6] ^= 0x5a;
  const std::string d = options_.dev_dir + "/sdx";
  const platform::Error mismatch = errors::ErrChecksumMismatch, large = errors::ErrTooLarge;
  struct {
    const char* name;
    int64_t offset;
    std::string enc, body;
    std::optional<std::string> sha, xxh;
    bool written;  // the decoded body lands at offset
    std::string decoded;
    platform::Error err;  // identity when set, else compared by text
    std::string err_text;
  } cases[] = {
      {"sha256, plain", 0, "", a, Sha256Hex(a), {}, true, a, {}, ""},
      {"sha256, gzip", 1 << 20, "gzip", testing::Gzip(b), Sha256Hex(b), {}, true, b, {}, ""},
      {"xxhash, gzip members",
       2 << 20,
       "gzip",
       testing::Gzip(b) + testing::Gzip(a),
       {},
       Xxh64(b + a),
       true,
       b + a,
       {},
       ""},
      {"xxhash, zlib", 100, "zlib", testing::Zlib(b), {}, Xxh64(b), true, b, {}, ""},
      {"xxhash, deflate", 5000, "deflate", testing::Deflate(a), {}, Xxh64(a), true, a, {}, ""},
      {"exactly the bound", 17, "", at_bound, {}, Xxh64(at_bound), true, at_bound, {}, ""},
      {"empty body", 9, "", "", Sha256Hex(""), {}, true, "", {}, ""},
      {"sha256 mismatch", 0, "", b, Sha256Hex(a), {}, false, "", mismatch, ""},
      {"xxhash mismatch", 0, "", b, {}, Xxh64(b + "x"), false, "", mismatch, ""},
      {"checksum of the encoded bytes",
       0,
       "gzip",
       testing::Gzip(b),
       Sha256Hex(testing::Gzip(b)),
       {},
       false,
       "",
       mismatch,
       ""},
      {"one byte over the bound", 0, "", over, {}, Xxh64(over), false, "", large, ""},
      {"gzip decoding past the bound",
       0,
       "gzip",
       testing::Gzip(over),
       Sha256Hex(over),
       {},
       false,
       "",
       large,
       ""},
      {"bad gzip trailer",
       0,
       "gzip",
       bad_trailer,
       Sha256Hex(b),
       {},
       false,
       "",
       {},
       "gzip: invalid checksum"},
      {"bad gzip header",
       0,
       "gzip",
       "hello world, not gzip",
       Sha256Hex(b),
       {},
       false,
       "",
       {},
       "gzip: invalid header"},
      {"negative offset",
       -1,
       "",
       b,
       Sha256Hex(b),
       {},
       false,
       "",
       {},
       "seek " + d + ": invalid argument"},
      {"malformed header",
       0,
       "",
       b,
       "ABC",
       {},
       false,
       "",
       {},
       "invalid X-Checksum-Sha256 header: want 64 lower-case hex digits"},
      {"both headers",
       0,
       "",
       b,
       Sha256Hex(b),
       Xxh64(b),
       false,
       "",
       {},
       "only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given"},
      // A device error is not a refusal: the bytes up to the end are written.
      {"running past the end",
       kDiskSize - 10,
       "",
       b,
       {},
       Xxh64(b),
       true,
       b.substr(0, 10),
       {},
       "write " + d + ": no space left on device"},
  };
  for (const auto& c : cases) {
    StringBody body(c.body, 70'000);
    auto p = Payload(&body, "sdx", "t", c.offset);
    p->ContentType = c.enc;
    p->ChecksumSha256 = c.sha;
    p->ChecksumXxhash = c.xxh;
    platform::Error e = w.Write(p);
    if (c.err) {
      EXPECT_TRUE(e.SameAs(c.err)) << c.name << ": " << e.message();
    } else {
      EXPECT_EQ(e.message(), c.err_text) << c.name;
    }
    if (!c.err_text.empty() && c.err_text.rfind("invalid", 0) == 0) {
      EXPECT_TRUE(errors::IsBadChecksumHeader(e)) << c.name;
    }
    if (c.written) image.replace(c.offset, c.decoded.size(), c.decoded);
    EXPECT_TRUE(disks_[0]->Contents() == image) << c.name;
  }
  // The checks on the disk and the token come before the header's.
  StringBody body("zz");
  auto p = Payload(&body, "sdx", "other");
  p->ChecksumXxhash = "-1";
  EXPECT_TRUE(w.Write(p).SameAs(errors::ErrAlreadyAcquired));
  p = Payload(&body, "sdy", "t");
  p->ChecksumXxhash = "-1";
  EXPECT_TRUE(w.Write(p).SameAs(errors::ErrNotAcquired));
  EXPECT_EQ(body.reads(), 0);
}

// A body that hands out head, then waits until let_go before the rest.
class GatedBody : public platform::http::Body {
 public:
  GatedBody(std::string head, std::string tail, std::shared_future<void> let_go)
      : head_(std::move(head)), tail_(std::move(tail)), let_go_(std::move(let_go)) {}
  platform::http::ReadResult Read(char* buf, size_t len) override {
    std::string& part = pos_ < head_.size() ? head_ : tail_;
    size_t start = pos_ < head_.size() ? pos_ : pos_ - head_.size();
    if (&part == &tail_ && start == 0) {
      reached_gate.set_value();
      let_go_.wait();
    }
    size_t k = std::min(len, part.size() - start);
    std::copy_n(part.data() + start, k, buf);
    pos_ += k;
    return {k, pos_ == head_.size() + tail_.size(), {}};
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  std::promise<void> reached_gate;

 private:
  std::string head_, tail_;
  std::shared_future<void> let_go_;
  size_t pos_ = 0;
};

// While a checksummed body is still arriving, none of it is on the disk;
// when it then fails its check, none of it ever is.
TEST_F(WorkerTest, ChecksummedWriteReachesTheDiskOnlyWhenChecked) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  const std::string before = disks_[0]->Contents();
  const std::string head = testing::MixedData(2'500'000, 51), tail = "tail";
  for (bool match : {false, true}) {
    SCOPED_TRACE(match);
    std::promise<void> gate;
    GatedBody body(head, tail, gate.get_future().share());
    auto p = Payload(&body, "sdx", "t");
    p->ChecksumSha256 = Sha256Hex(head + (match ? tail : "tall"));
    auto result = std::async(std::launch::async, [&] { return w.Write(p); });
    body.reached_gate.get_future().wait();
    EXPECT_TRUE(disks_[0]->Contents() == before);
    gate.set_value();
    platform::Error e = result.get();
    if (match) {
      EXPECT_TRUE(e.ok()) << e.message();
      EXPECT_TRUE(disks_[0]->Contents().substr(0, head.size() + 4) == head + tail);
    } else {
      EXPECT_TRUE(e.SameAs(errors::ErrChecksumMismatch)) << e.message();
      EXPECT_TRUE(disks_[0]->Contents() == before);
    }
  }
}

// The read side: what the token that holds a disk may learn of it.
TEST_F(WorkerTest, InfoAndChecksumsAnswerOnlyTheHolder) {
  WriterWorker& w = Worker();
  auto none = [](const ChunkChecksum&) { return true; };
  const ChecksumRange all{"sha256", 1 << 20, 0, -1};
  EXPECT_TRUE(w.Info("sdx", "t").error().SameAs(errors::ErrNotAcquired));
  EXPECT_TRUE(w.Checksums("sdx", "t", all, none).SameAs(errors::ErrNotAcquired));
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  EXPECT_TRUE(w.Info("sdx", "u").error().SameAs(errors::ErrAccessDenied));
  EXPECT_TRUE(w.Checksums("sdx", "u", all, none).SameAs(errors::ErrAccessDenied));
  auto info = w.Info("sdx", "t");
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Name, "sdx");
  EXPECT_EQ(info->Size, kDiskSize);
  EXPECT_EQ(info->LogicalSectorSize,
            std::stoll(storage::Run("blockdev --getss " + disks_[0]->loop())));
  EXPECT_EQ(info->PhysicalSectorSize,
            std::stoll(storage::Run("blockdev --getpbsz " + disks_[0]->loop())));
  ASSERT_TRUE(w.Release("sdx", "t").ok());
  EXPECT_TRUE(w.Info("sdx", "t").error().SameAs(errors::ErrNotAcquired));
}

// The chunks of a range, in order, each checked against a hash of the
// disk's bytes made here.
TEST_F(WorkerTest, ChecksumsCoverTheRangeInOrder) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  ASSERT_TRUE(Write("sdx", "t", 12345, "", testing::MixedData(3'000'000, 61)).ok());
  const std::string disk = disks_[0]->Contents();
  const struct {
    std::string algo;
    int64_t chunk, offset, length;
    std::vector<std::pair<int64_t, int64_t>> want;  // offset, length
  } cases[] = {
      {"sha256",
       1 << 20,
       0,
       -1,
       {{0, 1 << 20}, {1 << 20, 1 << 20}, {2 << 20, 1 << 20}, {3 << 20, 1 << 20}}},
      {"xxhash",
       1'500'000,
       0,
       -1,
       {{0, 1'500'000}, {1'500'000, 1'500'000}, {3'000'000, 1'194'304}}},
      {"sha256", 8 << 20, 0, -1, {{0, kDiskSize}}},
      {"xxhash", 1000, 12000, 2500, {{12000, 1000}, {13000, 1000}, {14000, 500}}},
      {"sha256", 1 << 20, 4'000'000, int64_t{1} << 40, {{4'000'000, 194'304}}},
      {"xxhash", 4096, kDiskSize, -1, {}},
      {"sha256", 4096, 100, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo + " " + std::to_string(c.chunk) + " @" + std::to_string(c.offset));
    std::vector<ChunkChecksum> got;
    platform::Error e =
        w.Checksums("sdx", "t", {c.algo, c.chunk, c.offset, c.length}, [&](const ChunkChecksum& k) {
          got.push_back(k);
          return true;
        });
    ASSERT_TRUE(e.ok()) << e.message();
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Offset, c.want[i].first);
      EXPECT_EQ(got[i].Length, c.want[i].second);
      const std::string slice = disk.substr(got[i].Offset, got[i].Length);
      EXPECT_EQ(got[i].Checksum, c.algo == "sha256" ? Sha256Hex(slice) : Xxh64(slice)) << i;
    }
  }
  // A requester that stops after the first chunk gets no more.
  int calls = 0;
  EXPECT_TRUE(w.Checksums("sdx", "t", {"sha256", 4096, 0, -1}, [&](const ChunkChecksum&) {
                 ++calls;
                 return false;
               }).ok());
  EXPECT_EQ(calls, 1);
}

// A write the loop holds when the checksums are asked for is on the disk
// before they are read; and the write loop is free again meanwhile.
TEST_F(WorkerTest, ChecksumsWaitForTheWriteInProgress) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  const std::string head = testing::MixedData(200'000, 71), tail = testing::MixedData(50'000, 72);
  std::promise<void> gate;
  GatedBody body(head, tail, gate.get_future().share());
  auto p = Payload(&body, "sdx", "t", 4096);
  auto written = std::async(std::launch::async, [&] { return w.Write(p); });
  body.reached_gate.get_future().wait();
  std::promise<ChunkChecksum> first;
  auto sums = std::async(std::launch::async, [&] {
    return w.Checksums("sdx", "t", {"sha256", 4096 + 250'000, 0, -1}, [&](const ChunkChecksum& c) {
      if (c.Offset == 0) first.set_value(c);
      return true;
    });
  });
  auto got = first.get_future();
  // Without the wait it would read the disk at once, before the write's end.
  EXPECT_EQ(got.wait_for(300ms), std::future_status::timeout);
  gate.set_value();
  ASSERT_TRUE(written.get().ok());
  EXPECT_TRUE(sums.get().ok());
  EXPECT_EQ(got.get().Checksum, Sha256Hex(std::string(4096, '\0') + head + tail));
}

// The device ends before its chunks do (it shrank after it was acquired):
// the run stops with the cause.
TEST_F(WorkerTest, ChecksumsStopAtAReadFailure) {
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  fs::resize_file(dir_ / "sdx.img", kDiskSize / 2);
  ASSERT_EQ(storage::Run("losetup -c " + disks_[0]->loop() + " && echo ok"), "ok");
  std::vector<int64_t> offsets;
  platform::Error e =
      w.Checksums("sdx", "t", {"xxhash", 1 << 20, 0, -1}, [&](const ChunkChecksum& c) {
        offsets.push_back(c.Offset);
        return true;
      });
  EXPECT_EQ(e.message(), "read " + options_.dev_dir +
                             "/sdx: the device ends at 2097152, before "
                             "the chunk does");
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 1 << 20}));
}

// A body that counts the bytes it has given, for a test to wait on.
class CountingBody : public platform::http::Body {
 public:
  explicit CountingBody(std::string data) : body_(std::move(data)) {}
  platform::http::ReadResult Read(char* buf, size_t len) override {
    platform::http::ReadResult r = body_.Read(buf, len);
    {
      std::lock_guard lk(mu_);
      given_ += r.n;
    }
    cv_.notify_all();
    return r;
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}
  size_t Given() {
    std::lock_guard lk(mu_);
    return given_;
  }
  // Whether n bytes were given within 10 seconds.
  bool WaitGiven(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return given_ >= n; });
  }

 private:
  testing::StringBody body_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t given_ = 0;
};

// Checksummed bodies are read and checked by their requesters while an
// earlier write still holds the loop, within the read-ahead budget, and
// still reach the disk in the order the writes were made.
TEST_F(WorkerTest, ChecksummedBodiesAreReadAheadAndWrittenInOrder) {
  constexpr size_t kBlock = 1 << 20;
  options_.read_ahead_bytes = 3 * kBlock;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  // The three writes overlap: what is left on the disk shows their order.
  const std::string a_head = testing::MixedData(1000, 61),
                    a_tail = testing::MixedData(1'400'000, 62);
  const std::string b = testing::MixedData(100'000, 63), c = testing::MixedData(3 * kBlock, 64);
  constexpr int64_t kCAt = 50'000;
  std::promise<void> gate;
  GatedBody a_body(a_head, a_tail, gate.get_future().share());
  CountingBody b_body(b), c_body(c);
  std::atomic<int> done{0};
  auto write = [&](platform::http::Body* body, int64_t offset, const std::string& data) {
    return std::thread([&, body, offset, data] {
      auto p = Payload(body, "sdx", "t", offset);
      p->ChecksumSha256 = Sha256Hex(data);
      platform::Error e = w.Write(p);
      EXPECT_TRUE(e.ok()) << offset << ": " << e.message();
      ++done;
    });
  };
  // A's body stops after its head: the oldest write, it holds the line.
  std::thread ta = write(&a_body, 0, a_head + a_tail);
  a_body.reached_gate.get_future().wait();
  // B is read and checked in full meanwhile.
  std::thread tb = write(&b_body, 0, b);
  // EXPECT, not ASSERT: the writes' threads must be let go and joined on
  // every path, or the test aborts and leaves its loop devices attached.
  EXPECT_TRUE(b_body.WaitGiven(b.size()));
  // C gets the one block A's and B's leave of the budget, and no more.
  std::thread tc = write(&c_body, kCAt, c);
  EXPECT_TRUE(c_body.WaitGiven(kBlock));
  // Time to read more, were it allowed (reads that must not come give no
  // event to wait for).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(c_body.Given(), kBlock);
  EXPECT_EQ(done.load(), 0);
  gate.set_value();
  ta.join();
  tb.join();
  tc.join();
  // A, then B over its start, then C over both.
  const std::string disk = disks_[0]->Contents();
  EXPECT_TRUE(disk.substr(0, kCAt) == b.substr(0, kCAt));
  EXPECT_TRUE(disk.substr(kCAt, c.size()) == c);
}

// The blocks of a body written are kept for the next: a shorter body after
// a longer one, and a body that ends inside a block, write their own bytes
// only, never what the block held before.
TEST_F(WorkerTest, ReusedBlocksWriteOnlyTheirOwnBytes) {
  constexpr size_t kBlock = 1 << 20;
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  std::string image = disks_[0]->Contents();
  const std::string bodies[] = {testing::MixedData(3 * kBlock + 5, 71),
                                testing::MixedData(kBlock / 2, 72), testing::MixedData(7, 73),
                                testing::MixedData(2 * kBlock - 1, 74)};
  for (const std::string& data : bodies) {
    StringBody body(data, 300'000);
    auto p = Payload(&body, "sdx", "t", 4096);
    p->ChecksumSha256 = Sha256Hex(data);
    platform::Error e = w.Write(p);
    EXPECT_TRUE(e.ok()) << data.size() << ": " << e.message();
    image.replace(4096, data.size(), data);
    EXPECT_TRUE(disks_[0]->Contents() == image) << data.size();
  }
  EXPECT_TRUE(w.Release("sdx", "t").ok());
}

TEST(ParseChecksum, Headers) {
  const std::string hex = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
  const std::string sha_bad = "invalid X-Checksum-Sha256 header: want 64 lower-case hex digits";
  const std::string xxh_bad =
      "invalid X-Checksum-Xxhash header: want an unsigned decimal 64-bit number";
  std::string upper = hex;
  upper[20] = 'A';
  struct {
    std::optional<std::string> sha, xxh;
    std::string err;
  } cases[] = {
      {{}, {}, ""},
      {hex, {}, ""},
      {{}, std::string("0"), ""},
      {{}, std::string("1"), ""},
      {{}, std::string("18446744073709551615"), ""},
      {{}, std::string("12345678901234567890"), ""},
      {hex, std::string("1"), "only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given"},
      {std::string(""), std::string(""),
       "only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given"},
      {std::string(""), {}, sha_bad},
      {hex.substr(1), {}, sha_bad},
      {hex + "0", {}, sha_bad},
      {upper, {}, sha_bad},
      {hex.substr(0, 63) + "g", {}, sha_bad},
      {" " + hex.substr(1), {}, sha_bad},
      {{}, std::string(""), xxh_bad},
      {{}, std::string("01"), xxh_bad},
      {{}, std::string("00"), xxh_bad},
      {{}, std::string("+1"), xxh_bad},
      {{}, std::string("-1"), xxh_bad},
      {{}, std::string(" 1"), xxh_bad},
      {{}, std::string("1 "), xxh_bad},
      {{}, std::string("0x10"), xxh_bad},
      {{}, std::string("18446744073709551616"), xxh_bad},
      {{}, std::string("99999999999999999999"), xxh_bad},
      {{}, std::string("100000000000000000000"), xxh_bad},
  };
  for (const auto& c : cases) {
    const std::string what = c.sha.value_or("-") + " / " + c.xxh.value_or("-");
    auto r = ParseChecksum(c.sha, c.xxh);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error().message(), c.err) << what;
      EXPECT_TRUE(errors::IsBadChecksumHeader(r.error())) << what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << what << ": " << r.error().message();
    if (!c.sha && !c.xxh) {
      EXPECT_FALSE(r->has_value());
      continue;
    }
    ASSERT_TRUE(r->has_value()) << what;
    const Checksum& k = **r;
    EXPECT_EQ(k.algorithm, c.sha ? "sha256" : "xxhash") << what;
    EXPECT_EQ(k.text, c.sha ? *c.sha : *c.xxh) << what;
  }
}

// A stand-in for fdatasync(2): counts its calls, holds them while held, and
// fails them with an errno when told to (else runs the real one).
class FakeSync {
 public:
  static std::function<int(int)> Use(const std::shared_ptr<FakeSync>& f) {
    return [f](int fd) { return f->Call(fd); };
  }
  void Hold() {
    std::lock_guard lk(mu_);
    held_ = true;
  }
  void LetGo() {
    std::lock_guard lk(mu_);
    held_ = false;
    cv_.notify_all();
  }
  void FailWith(int e) {
    std::lock_guard lk(mu_);
    fail_ = e;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Waits until n calls have begun.
  bool WaitCalls(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 10s, [&] { return calls_ >= n; });
  }

 private:
  int Call(int fd) {
    std::unique_lock lk(mu_);
    ++calls_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !held_; });
    if (fail_ != 0) {
      errno = fail_;
      return -1;
    }
    lk.unlock();
    return ::fdatasync(fd);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool held_ = false;
  int fail_ = 0;
};

bool WaitFor(const std::function<bool()>& cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A device over a scratch file: Sync needs nothing of a block device.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = fs::temp_directory_path() / ("writer-sync-" + std::to_string(getpid()));
    platform::UniqueFd fd(open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    dev_ = std::make_unique<blockDevice>("f", path_.string(), 0, std::move(fd), "t", 1h,
                                         FakeSync::Use(fake_));
  }
  void TearDown() override {
    fake_->LetGo();
    dev_.reset();
    fs::remove(path_);
  }
  static auto Far() { return std::chrono::steady_clock::now() + 10s; }

  fs::path path_;
  std::shared_ptr<FakeSync> fake_ = std::make_shared<FakeSync>();
  std::unique_ptr<blockDevice> dev_;
};

// Writes that wait while a flush runs share the next one; a flush that began
// before a write never counts for it.
TEST_F(SyncTest, WaitersShareOneFlush) {
  EXPECT_TRUE(dev_->Sync(0, Far()).ok());  // nothing written: nothing to flush
  EXPECT_EQ(fake_->calls(), 0);
  fake_->Hold();
  ASSERT_EQ(dev_->CountWrite(), 1u);
  auto a = std::async(std::launch::async, [&] { return dev_->Sync(1, Far()); });
  ASSERT_TRUE(fake_->WaitCalls(1));
  ASSERT_EQ(dev_->CountWrite(), 2u);
  ASSERT_EQ(dev_->CountWrite(), 3u);
  auto b = std::async(std::launch::async, [&] { return dev_->Sync(2, Far()); });
  auto c = std::async(std::launch::async, [&] { return dev_->Sync(3, Far()); });
  ASSERT_TRUE(WaitFor([&] { return dev_->SyncWaiters() == 3; }));
  EXPECT_EQ(a.wait_for(0s), std::future_status::timeout);  // its flush has not ended
  fake_->LetGo();
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
  EXPECT_TRUE(c.get().ok());
  EXPECT_EQ(fake_->calls(), 2);
  EXPECT_EQ(dev_->SyncCount(), 2u);
  EXPECT_TRUE(dev_->Sync(3, Far()).ok());  // covered already
  EXPECT_EQ(fake_->calls(), 2);

  // A flush that does not end in time: the wait ends, the flush goes on and
  // serves a later wait.
  fake_->Hold();
  ASSERT_EQ(dev_->CountWrite(), 4u);
  EXPECT_TRUE(dev_->Sync(4, std::chrono::steady_clock::now() + 100ms).SameAs(errors::ErrTimeout));
  fake_->LetGo();
  EXPECT_TRUE(dev_->Sync(4, Far()).ok());
  EXPECT_EQ(fake_->calls(), 3);
  // Close flushes once more before it closes.
  EXPECT_TRUE(dev_->Close(10s).ok());
  EXPECT_EQ(fake_->calls(), 4);
}

// A failed flush stays failed: a later flush of the same handle can succeed
// without the lost data, so every later wait, and the close, report it.
TEST_F(SyncTest, AFailedFlushIsKept) {
  ASSERT_EQ(dev_->CountWrite(), 1u);
  EXPECT_TRUE(dev_->Sync(1, Far()).ok());
  fake_->FailWith(EIO);
  ASSERT_EQ(dev_->CountWrite(), 2u);
  const std::string eio = "sync " + path_.string() + ": input/output error";
  EXPECT_EQ(dev_->Sync(2, Far()).message(), eio);
  fake_->FailWith(0);
  EXPECT_EQ(dev_->Sync(1, Far()).message(), eio);
  ASSERT_EQ(dev_->CountWrite(), 3u);
  EXPECT_EQ(dev_->Sync(3, Far()).message(), eio);
  EXPECT_EQ(fake_->calls(), 2);
  EXPECT_EQ(dev_->Close(10s).message(), eio);
  EXPECT_EQ(fake_->calls(), 2);        // no flush after the failed one
  EXPECT_TRUE(dev_->Close(10s).ok());  // the handle is closed all the same
  EXPECT_EQ(dev_->Sync(3, Far()).message(), eio);
}

// Through the worker: a durable write is answered once its device's flush
// has ended, while the loop goes on with other writes; Flush covers the
// writes made before it; release flushes before it closes.
TEST_F(WorkerTest, DurableWritesAndFlush) {
  auto fake = std::make_shared<FakeSync>();
  options_.datasync = FakeSync::Use(fake);
  WriterWorker& w = Worker();
  ASSERT_TRUE(w.Acquire("sdx", "t").ok());
  ASSERT_TRUE(w.Acquire("sdy", "t").ok());
  auto write = [&](const std::string& dev, int64_t off, const std::string& body, bool durable) {
    StringBody b(body);
    auto p = Payload(&b, dev, "t", off);
    p->Durable = durable;
    return w.Write(p);
  };
  EXPECT_TRUE(write("sdx", 0, "plain", false).ok());
  EXPECT_EQ(fake->calls(), 0);  // a plain write waits for no flush

  fake->Hold();
  auto durable = std::async(std::launch::async, [&] { return write("sdx", 10, "durable", true); });
  ASSERT_TRUE(fake->WaitCalls(1));
  EXPECT_EQ(disks_[0]->Contents().substr(10, 7), "durable");  // written, not yet answered
  EXPECT_EQ(durable.wait_for(0s), std::future_status::timeout);
  EXPECT_TRUE(write("sdy", 0, "meanwhile", false).ok());  // the loop is not held
  fake->LetGo();
  EXPECT_TRUE(durable.get().ok());
  EXPECT_EQ(fake->calls(), 1);

  // Flush: only when something was written since the last flush.
  EXPECT_TRUE(w.Flush("sdx", "t").ok());
  EXPECT_EQ(fake->calls(), 1);
  EXPECT_TRUE(write("sdx", 20, "later", false).ok());
  EXPECT_TRUE(w.Flush("sdx", "t").ok());
  EXPECT_EQ(fake->calls(), 2);
  EXPECT_TRUE(w.Flush("sdz", "t").SameAs(errors::ErrNotAcquired));
  EXPECT_TRUE(w.Flush("sdx", "u").SameAs(errors::ErrAlreadyAcquired));
  // A durable write that fails is answered with its own error, unflushed.
  StringBody bad("not gzip at all");
  auto p = Payload(&bad, "sdx", "t");
  p->ContentType = "gzip";
  p->Durable = true;
  EXPECT_EQ(w.Write(p).message(), "gzip: invalid header");
  EXPECT_EQ(fake->calls(), 2);

  // A failed flush fails the durable write, the flush and the release.
  fake->FailWith(EIO);
  const std::string eio = "sync " + options_.dev_dir + "/sdy: input/output error";
  EXPECT_EQ(write("sdy", 100, "lost?", true).message(), eio);
  EXPECT_EQ(w.Flush("sdy", "t").message(), eio);
  EXPECT_EQ(w.Release("sdy", "t").message(), eio);
  EXPECT_TRUE(w.Release("sdy", "t").ok());
  fake->FailWith(0);
  const int before = fake->calls();
  EXPECT_TRUE(w.Release("sdx", "t").ok());
  EXPECT_EQ(fake->calls(), before + 1);  // the release's own flush
}

TEST(GetBlockVolumeSize, FilesAndErrors) {
  fs::path f = fs::temp_directory_path() / ("writer-size-" + std::to_string(getpid()));
  { std::ofstream(f.string()) << std::string(12345, 'x'); }
  auto s = GetBlockVolumeSize(f.string());
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, 12345);
  fs::remove(f);
  auto missing = GetBlockVolumeSize(f.string());
  EXPECT_EQ(missing.error().message(), "stat " + f.string() + ": no such file or directory");
}

TEST(WriterWorker, WriteWithoutPayload) {
  WriterWorker w;
  EXPECT_EQ(w.Write(nullptr).message(), "payload is nil");
}

}  // namespace
}  // namespace writer::storage
