// The disk lab's setting for vantor-sync end to end: both services on
// loopback over lab disks, the client as a child process, and what the
// tests read back (device bytes, the summary, the JSON progress).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

namespace synclab {

using namespace std::chrono_literals;
using e2e::Certs;
using e2e::Child;
using e2e::FreePort;
using e2e::WaitListening;

// 31 full chunks and a last one of 512 bytes on a 16 MiB disk: the last
// range is too short to be compressed, so plain and gzip bodies mix.
inline constexpr int64_t kChunk = 541184;

// A negative length means from offset to the end of the device. The lseek that finds the end moves
// the file position, which does no harm because pread takes its own offset. A short read fails the
// test.
inline std::string ReadDev(const std::string& dev, int64_t offset = 0, int64_t length = -1) {
  int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << dev;
  if (length < 0) length = lseek(fd, 0, SEEK_END) - offset;
  std::string out(static_cast<size_t>(length), '\0');
  EXPECT_EQ(pread(fd, out.data(), out.size(), offset), static_cast<ssize_t>(out.size()));
  close(fd);
  return out;
}

// The ASSERT macros need a function returning void, and a failed one leaves only this helper: the
// calling test is marked failed but runs on.
inline void WriteDev(const std::string& dev, int64_t offset, const std::string& data) {
  int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << dev;
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
  // Write errors that the page cache held back are reported here.
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

// Seeks to the end because stat gives a size of 0 for a block device.
inline int64_t DevSize(const std::string& dev) {
  int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
  int64_t n = lseek(fd, 0, SEEK_END);
  close(fd);
  return n;
}

// The same seed gives the same bytes in each run. Only whole 8-byte words are filled, so with n =
// 20 the last 4 bytes stay zero.
inline std::string Random(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// Mixed content: random, text, zeros (one zero chunk but its last byte),
// random again to the end.
inline void FillMixed(const std::string& dev, unsigned seed) {
  // The device must hold at least 12 * kChunk (6494208) bytes, or the length of the random tail
  // below would wrap around.
  const int64_t size = DevSize(dev);
  std::string text;
  while (static_cast<int64_t>(text.size()) < 4 * kChunk)
    text += "a line of text that compresses well\n";
  // Cut to exactly four chunks so that the zeros start on a chunk boundary, at chunk 8 counting
  // from 0.
  text.resize(4 * kChunk);
  std::string img = Random(static_cast<size_t>(4 * kChunk), seed) + text +
                    std::string(static_cast<size_t>(4 * kChunk), '\0');
  // This is the last byte of chunk 9, so chunks 8, 10 and 11 are the all-zero ones. In 64 KiB
  // chunks the zeros cover chunks 67 to 98 whole, and this byte spoils one of those 32, leaving
  // 31.
  img[static_cast<size_t>(10 * kChunk - 1)] = 1;
  img += Random(static_cast<size_t>(size) - img.size(), seed + 1);
  WriteDev(dev, 0, img);
}

inline void ZeroDev(const std::string& dev) {
  WriteDev(dev, 0, std::string(static_cast<size_t>(DevSize(dev)), '\0'));
}

// Without a length each device is read to its own end, so devices of different sizes never compare
// equal; pass the source's size to compare only the head of a larger destination. The chunk in the
// message is counted in kChunk units, whatever chunk size the replicator was given.
inline ::testing::AssertionResult Identical(const std::string& a, const std::string& b,
                                            int64_t length = -1) {
  std::string x = ReadDev(a, 0, length), y = ReadDev(b, 0, length);
  if (x == y) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
  return ::testing::AssertionFailure() << a << " and " << b << " differ from byte " << i
                                       << " (chunk " << static_cast<int64_t>(i) / kChunk << ")";
}

// A field left at -1 means that no summary line was found, which no real count can equal. The
// order of the fields must follow the groups of the regex in ParseSummary, which fills them by
// position.
struct Summary {
  int64_t chunks = -1, copied = -1, skipped = -1, zero = -1, unchanged = -1, journaled = -1,
          identical = -1, failed = -1, differing = -1;
  int64_t read = -1, wire = -1;
};

// The "total:" line of the summary, or of the line for one disk.
inline Summary ParseSummary(const std::string& out, const std::string& prefix = "total") {
  static const std::regex re(
      R"(: (\d+) chunks: copied (\d+), skipped (\d+) \(zero (\d+), unchanged (\d+), journaled (\d+), identical (\d+)\), failed (\d+), differing (\d+); read (\d+) bytes, (\d+) bytes on the wire)");
  Summary s;
  for (const std::string& line : e2e::Lines(out)) {
    // The prefix must stand at the start of the line: "total" looks for "total:", and "sdb" for
    // "sdb -> ".
    if (line.rfind(prefix + (prefix == "total" ? ":" : " -> "), 0) != 0) continue;
    std::smatch m;
    // A line for the right disk in another form is passed over. If several lines match, the last
    // one wins.
    if (!std::regex_search(line, m, re)) continue;
    s = {std::stoll(m[1]), std::stoll(m[2]),  std::stoll(m[3]), std::stoll(m[4]),
         std::stoll(m[5]), std::stoll(m[6]),  std::stoll(m[7]), std::stoll(m[8]),
         std::stoll(m[9]), std::stoll(m[10]), std::stoll(m[11])};
  }
  return s;
}

// Reads the whole file again on each call, so tests can poll a journal while the client is still
// adding to it.
inline int CountLines(const std::string& path, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : e2e::Lines(e2e::ReadWhole(path))) n += l.rfind(prefix, 0) == 0;
  return n;
}

// The certificates are made once per suite, the writer is started for each test, and the
// replicator is left to the test, which usually fills its disks first. Call StartReplicator before
// Sync or SyncArgs, since they take its port from rep_port_.
class SyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certs(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here or in StartWriter makes GoogleTest skip the test body.
    ASSERT_TRUE(certs_->ok());
    StartWriter();
  }

  void StartReplicator(const std::vector<std::string>& extra = {}, int64_t chunk = kChunk) {
    // Drops the old Child before the new one is made; assignment alone would construct the new one
    // first.
    replicator_.reset();
    rep_port_ = FreePort();
    std::vector<std::string> args{"run",
                                  "-listen-port",
                                  std::to_string(rep_port_),
                                  "-cert",
                                  *certs_ / "srv-cert.pem",
                                  "-key",
                                  *certs_ / "srv-key.pem",
                                  "-ca-cert",
                                  *certs_ / "ca-cert.pem",
                                  "-chunk-size",
                                  std::to_string(chunk)};
    args.insert(args.end(), extra.begin(), extra.end());
    replicator_ = std::make_unique<Child>(e2e::BinPath("replicator"), args);
    ASSERT_TRUE(WaitListening(rep_port_)) << replicator_->Stderr();
  }
  // The writer on a free port, or on port (the same service started
  // again).
  void StartWriter(int port = 0) {
    wri_port_ = port ? port : FreePort();
    // The new Child is constructed before the old one is destroyed, so a test that reuses a port
    // must first see the old process end, as WriterRestartedMidCopy does with Wait.
    writer_ = std::make_unique<Child>(
        e2e::BinPath("vantor-writer"),
        std::vector<std::string>{"run", "-listen-port", std::to_string(wri_port_), "-cert",
                                 *certs_ / "srv-cert.pem", "-key", *certs_ / "srv-key.pem",
                                 "-ca-cert", *certs_ / "ca-cert.pem"});
    ASSERT_TRUE(WaitListening(wri_port_)) << writer_->Stderr();
  }

  std::string Src() const { return "https://localhost:" + std::to_string(rep_port_); }
  std::string Dst() const { return "https://localhost:" + std::to_string(wri_port_); }

  // The subcommand must stay the first element, because ConvergeTest::Verify replaces a[0] with
  // "verify". Each disk gets a -disk flag of its own, and its text, such as "sdb:sdc", is passed
  // on unchanged.
  std::vector<std::string> SyncArgs(const std::vector<std::string>& disks,
                                    const std::vector<std::string>& extra) const {
    std::vector<std::string> a{"replicate",
                               "-source",
                               Src(),
                               "-destination",
                               Dst(),
                               "-ca-cert",
                               *certs_ / "ca-cert.pem",
                               "-cert",
                               *certs_ / "client-cert.pem",
                               "-key",
                               *certs_ / "client-key.pem"};
    for (const auto& d : disks) {
      a.push_back("-disk");
      a.push_back(d);
    }
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  e2e::ProgramResult Sync(const std::vector<std::string>& disks,
                          const std::vector<std::string>& extra = {}) {
    return e2e::RunProgram(e2e::BinPath("vantor-sync"), SyncArgs(disks, extra));
  }

  // Waits until the source has checksummed the disk.
  void WaitChecksummed(const std::string& disk) {
    e2e::Client c(*certs_, rep_port_, e2e::Proto::kH2);
    // Gives up after 600 tries 100 ms apart, about a minute plus the time of the requests.
    for (int i = 0; i < 600; ++i) {
      auto r = c.Get("/api/v1/dev/" + disk + "?brief=true");
      // Both texts must be in the same reply, and they are matched literally, including the space
      // after each colon.
      if (r.status == 200 && r.body.find("\"percentage\": 100") != std::string::npos &&
          r.body.find("\"status\": \"idle\"") != std::string::npos) {
        return;
      }
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << disk << " not checksummed";
  }

  // Acquire with a token of its own: 200 only when nobody holds the disk.
  long AcquireOther(const std::string& disk, const std::string& token) {
    e2e::Client c(*certs_, wri_port_, e2e::Proto::kH2);
    // On 200 the disk is now held under this token, so the test has to call Release with the same
    // one before a client with another token can have it.
    return c.Get("/api/v1/dev/" + disk + "/acquire", {"X-Client-Token: " + token}).status;
  }
  long Release(const std::string& disk, const std::string& token) {
    e2e::Client c(*certs_, wri_port_, e2e::Proto::kH2);
    return c.Get("/api/v1/dev/" + disk + "/release", {"X-Client-Token: " + token}).status;
  }

  static inline Certs* certs_ = nullptr;
  // Members are destroyed in reverse order, so both service objects go before the directory does.
  e2e::TempDir dir_;
  int rep_port_ = 0, wri_port_ = 0;
  std::unique_ptr<Child> replicator_, writer_;
};

// The last JSON progress object of each disk, from standard error (where
// process log lines may come between them); each must parse as an object.
inline std::map<std::string, std::string> LastJson(const std::string& err) {
  std::map<std::string, std::string> last;
  simdjson::dom::parser parser;
  for (const std::string& l : e2e::Lines(err)) {
    if (l.empty() || l[0] != '{') continue;
    simdjson::dom::object o;
    std::string_view disk;
    // The second get returns an error code, where nonzero means failure; it is reached only once o
    // holds an object.
    if (parser.parse(l).get_object().get(o) != simdjson::SUCCESS ||
        o["disk"].get_string().get(disk)) {
      ADD_FAILURE() << "not a progress object: " << l;
      continue;
    }
    // The key is the pair as given to -disk, such as "sdb:sdc". It is copied because the view
    // points into the parser's buffer, which the next parse reuses.
    last[std::string(disk)] = l;
  }
  return last;
}

// Gives -1 for text that does not parse, a missing key or a value that is no integer, so a disk
// absent from LastJson's map shows up as a failed comparison.
inline int64_t JsonInt(const std::string& obj, const std::string& key) {
  simdjson::dom::parser parser;
  int64_t v = -1;
  if (parser.parse(obj)[key].get_int64().get(v) != simdjson::SUCCESS) return -1;
  return v;
}

}  // namespace synclab
