// The writer's HTTPS API end to end: the real program, certificates from its
// own sub-command, libcurl over HTTP/1.1 and HTTP/2, lab disks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/disklab/guard.h"
#include "tests/e2e/writer_client.h"
#include "vantor-writer/storage/testing.h"

// Runs the writer as a child process and checks it from outside: by its HTTPS replies, by the
// bytes found on the lab disks, and by its log and exit status. The WriterApi tests run once per
// HTTP protocol against the writer held by their suite, so each test that acquires a disk releases
// it again before it ends. The shutdown and startup tests create their own Writer, since they stop
// it with signals or expect it to fail. Tests that need a write in progress wait for it to show as
// queued before they act, because their timing checks mean nothing otherwise.
DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

namespace t = ::writer::storage::testing;
// 8 MiB, or 8388608 bytes, the size the writer logs for sdb and sdc in the shutdown test. The
// offsets and body sizes below are chosen to fit it, so a change here must keep them in step.
constexpr size_t kDisk = 8 << 20;

// Passing the class itself as the template argument gives this suite its own instantiation of
// WriterSuite, so static members of that template are not shared with another suite.
class WriterApi : public WriterSuite<WriterApi> {};

// The steps depend on their order, each one meeting the state the previous ones left. Token "one"
// holds sdb from the first step to its release, which is why token "two" is refused in between and
// accepted afterwards. The last step frees the disk for the other tests.
TEST_P(WriterApi, AcquireAndRelease) {
  Client c = NewClient();
  struct {
    const char* what;
    std::string path;
    std::vector<std::string> headers;
    long status;
    std::string body;
  } steps[] = {
      {"acquire", "/api/v1/dev/sdb/acquire", {Tok("one")}, 200, ""},
      {"acquire again", "/api/v1/dev/sdb/acquire/", {Tok("one")}, 200, ""},
      {"second token",
       "/api/v1/dev/sdb/acquire",
       {Tok("two")},
       400,
       "\"disk already acquired by other client\""},
      {"release, wrong token", "/api/v1/dev/sdb/release", {Tok("two")}, 401, "\"access denied\""},
      {"write, wrong token",
       "/api/v1/dev/sdb",
       {Tok("two")},
       400,
       "\"disk already acquired by other client\""},
      {"release of a disk never acquired", "/api/v1/dev/sdc/release", {Tok("one")}, 200, ""},
      {"write to a disk not acquired",
       "/api/v1/dev/sdc",
       {Tok("one")},
       400,
       "\"disk not acquired\""},
      {"no token", "/api/v1/dev/sdb/acquire", {}, 400, "missing X-Client-Token"},
      {"missing disk",
       "/api/v1/dev/nosuch/acquire",
       {Tok("one")},
       500,
       "server encountered an error: stat /dev/nosuch: no such file or directory"},
      {"release", "/api/v1/dev/sdb/release/", {Tok("one")}, 200, ""},
      {"now free for another token", "/api/v1/dev/sdb/acquire", {Tok("two")}, 200, ""},
      {"release it", "/api/v1/dev/sdb/release", {Tok("two")}, 200, ""},
  };
  for (const auto& s : steps) {
    // A path with neither word in it is the data path, which takes POST. Both such steps expect a
    // 400, so "data" should not reach a disk.
    bool write =
        s.path.find("acquire") == std::string::npos && s.path.find("release") == std::string::npos;
    Response r = write ? c.Post(s.path, s.headers, "data") : c.Get(s.path, s.headers);
    ExpectResponse(r, s.status, s.body, s.what);
    if (r.code == CURLE_OK) {
      // Refusals must carry the header as well as successes. If it is absent, the lookup gives an
      // empty string and the comparison fails.
      EXPECT_EQ(r.headers["vary"], "Accept-Encoding") << s.what;
    }
  }
}

// These replies come from routing, not from the acquire or write logic, so no disk is acquired
// first. The 405 has no Vary header, unlike the replies checked in AcquireAndRelease.
TEST_P(WriterApi, RouterDefaults) {
  Client c = NewClient();
  Response get_data = c.Get("/api/v1/dev/sdb", {Tok("one")});
  EXPECT_EQ(get_data.status, 405);
  EXPECT_EQ(get_data.body, "");
  EXPECT_EQ(get_data.headers.count("vary"), 0u);
  Response post_acquire = c.Post("/api/v1/dev/sdb/acquire", {Tok("one")}, "");
  EXPECT_EQ(post_acquire.status, 405);
  Response other = c.Get("/api/v1/other", {Tok("one")});
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body, "404 page not found\n");
  // Dot segments are redirected to the clean path, never resolved to a
  // device name.
  Response dots = c.Get("/api/v1/dev/../acquire", {Tok("one")});
  // libcurl collapses dot segments itself unless told to keep the path as is. Collapsed, this path
  // would be /api/v1/acquire and not a redirect, so the 301 also shows that the dots reached the
  // writer.
  EXPECT_EQ(dots.status, 301);
  Response dot = c.Get("/api/v1/dev/./acquire", {Tok("one")});
  EXPECT_EQ(dot.status, 301);
  // An error body asked for gzip still comes plain: it is short.
  Response gz = c.Get("/api/v1/dev/sdb/release", {Tok("x"), "Accept-Encoding: gzip"});
  // Nobody holds sdb at this point, and releasing a free disk succeeds with an empty body.
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.headers.count("content-encoding"), 0u);
}

TEST_P(WriterApi, WritesMatchTheExpectedImage) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("w")}).status, 200);
  // The image starts from what is on the disk now, so nothing is assumed about earlier tests. Each
  // case applies its expected write to this copy and compares the whole disk, which also catches
  // bytes written outside the intended range.
  std::string image = DeviceBytes("/dev/sdb", kDisk);
  ASSERT_EQ(image.size(), kDisk);
  // The protocol goes into the second argument so that the h1 and h2 runs do not ask for the same
  // data; with equal bytes, a write that did nothing could pass on what the other run left.
  const std::string a = t::MixedData(700'000, 21 + static_cast<int>(GetParam()));
  const std::string b = t::MixedData(300'000, 31 + static_cast<int>(GetParam()));
  const std::string gb = t::Gzip(b);
  std::string bad_trailer = gb;
  // A gzip member ends with a 4-byte CRC-32 and a 4-byte length, so size - 6 is the third byte of
  // the CRC. The compressed data and the length stay intact, and only the checksum can fail.
  bad_trailer[gb.size() - 6] ^= 0x5a;
  const std::string d = "/dev/sdb";
  struct {
    const char* what;
    // Kept as text so that malformed values like "12abc" can be sent. The two sides of the disk's
    // end fail differently: seeking to 8388608 is allowed and the write then fails, while 8388609
    // is already refused by the seek.
    std::string offset;  // "" sends no X-Write-Offset
    std::string encoding;
    std::string body;
    // Where the bytes in `written` are expected to land, whatever the status. A 500 does not mean
    // an untouched disk: the bad checksum is noticed only after b has been written, and a body
    // starting at 8388508 leaves its first 100 bytes.
    int64_t at;
    std::string written;
    long status;
    std::string resp;
  } cases[] = {
      {"plain, no offset", "", "", a, 0, a, 200, ""},
      {"plain in the middle", "3000001", "", b, 3000001, b, 200, ""},
      {"gzip", "1048576", "gzip", t::Gzip(a), 1048576, a, 200, ""},
      {"gzip members", "4194304", "gzip", t::Gzip(b) + t::Gzip(a), 4194304, b + a, 200, ""},
      {"zlib", "6000000", "zlib", t::Zlib(b), 6000000, b, 200, ""},
      {"deflate", "10", "deflate", t::Deflate(b), 10, b, 200, ""},
      {"unknown encoding written raw", "2000000", "br", gb, 2000000, gb, 200, ""},
      {"empty body", "5", "", "", 5, "", 200, ""},
      {"empty gzip body", "5", "gzip", "", 0, "", 500, "server encountered an error: EOF"},
      {"corrupt gzip header", "0", "gzip", "definitely not gzip", 0, "", 500,
       "server encountered an error: gzip: invalid header"},
      {"corrupt gzip trailer", "7000000", "gzip", bad_trailer, 7000000, b, 500,
       "server encountered an error: gzip: invalid checksum"},
      {"offset -1", "-1", "", "zz", 0, "", 500,
       "server encountered an error: seek " + d + ": invalid argument"},
      {"offset 12abc", "12abc", "", "zz", 0, "", 400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"12abc\\\": invalid syntax\""},
      {"offset at the end", std::to_string(kDisk), "", "zz", 0, "", 500,
       "server encountered an error: write " + d + ": no space left on device"},
      {"offset past the end", std::to_string(kDisk + 1), "", "zz", 0, "", 500,
       "server encountered an error: seek " + d + ": invalid argument"},
      {"body running past the end", std::to_string(kDisk - 100), "", a,
       static_cast<int64_t>(kDisk - 100), a.substr(0, 100), 500,
       "server encountered an error: write " + d + ": no space left on device"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> h = {Tok("w")};
    if (!k.offset.empty()) h.push_back("X-Write-Offset: " + k.offset);
    if (!k.encoding.empty()) h.push_back("Content-Encoding: " + k.encoding);
    Response r = c.Post("/api/v1/dev/sdb", h, k.body);
    ExpectResponse(r, k.status, k.resp, k.what);
    // at + written.size() must not exceed kDisk, or the replacement would make the image longer
    // than the disk. The tightest case is 8388508 + 100 = 8388608. An empty `written` leaves the
    // image as it was.
    image.replace(k.at, k.written.size(), k.written);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
    EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == image) << k.what;
  }
  // A chunked upload (no length) of a big gzip body.
  const std::string big = t::MixedData(6 << 20, 5);
  const std::string gbig = t::Gzip(big);
  size_t pos = 0;
  Response r = c.PostFrom(
      "/api/v1/dev/sdb", {Tok("w"), "Content-Encoding: gzip"},
      [&](char* buf, size_t max) {
        // Limited by the buffer, by what is left and by 70000 bytes, so the body goes out in many
        // pieces. Once pos reaches the end, n is 0, which ends the upload.
        size_t n = std::min({max, gbig.size() - pos, size_t{70000}});
        std::copy_n(gbig.data() + pos, n, buf);
        pos += n;
        return n;
      },
      -1);
  EXPECT_EQ(r.status, 200) << r.body;
  image.replace(0, big.size(), big);
  EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == image);
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {Tok("w")}).status, 200);
}

// Content codings are names without case, and "x-gzip" is gzip; any other
// value is no coding the writer knows, and the body goes to the disk as sent.
TEST_P(WriterApi, ContentCodingNames) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("cc")}).status, 200);
  const std::string data = t::MixedData(200'000, 41 + static_cast<int>(GetParam()));
  const std::string gz = t::Gzip(data), zl = t::Zlib(data), de = t::Deflate(data);
  struct {
    const char* encoding;
    // A reference, so gz, zl and de must outlive the table.
    const std::string& body;
    bool decoded;  // else written as sent
  } cases[] = {
      {"gzip", gz, true},       {"GZIP", gz, true},
      {"Gzip", gz, true},       {"x-gzip", gz, true},
      {"X-GZip", gz, true},     {"ZLIB", zl, true},
      {"Zlib", zl, true},       {"DEFLATE", de, true},
      {"deflatE", de, true},    {"x-zlib", zl, false},
      {"x-deflate", de, false}, {"gzip2", gz, false},
      {"x-gzip2", gz, false},   {"gzip, identity", gz, false},
  };
  int64_t at = 0;
  for (const auto& k : cases) {
    Response r = c.Post("/api/v1/dev/sdc",
                        {Tok("cc"), "X-Write-Offset: " + std::to_string(at),
                         std::string("Content-Encoding: ") + k.encoding},
                        k.body);
    ExpectResponse(r, 200, "", k.encoding);
    const std::string& want = k.decoded ? data : k.body;
    EXPECT_TRUE(DeviceBytes("/dev/sdc", want.size(), at) == want) << k.encoding;
    // Advancing by the larger of the two sizes gives each case a region of its own, whether the
    // body was decoded or stored as sent. If regions overlapped, a write that went missing could
    // pass on equal bytes from an earlier case. The 14 cases take at least 14 * 200000 = 2800000
    // bytes.
    at += static_cast<int64_t>(std::max(data.size(), k.body.size()));
  }
  ASSERT_LE(at, static_cast<int64_t>(kDisk));
  EXPECT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("cc")}).status, 200);
}

// Writes to two disks from two clients at once: the second is served only
// after the first has finished.
TEST_P(WriterApi, WritesAreServedOneAtATime) {
  Client c1 = NewClient(), c2 = NewClient();
  ASSERT_EQ(c1.Get("/api/v1/dev/sdb/acquire", {Tok("p")}).status, 200);
  ASSERT_EQ(c2.Get("/api/v1/dev/sdc/acquire", {Tok("q")}).status, 200);
  // The slow client is the curl program fed by a pipe: it sends the
  // headers at once and then one byte every 150 ms. The fast write is sent
  // once the slow one is in the writer's loop.
  ASSERT_EQ(c1.Post("/api/v1/dev/sdb", {Tok("p")}, std::string(10, '\0')).status, 200);
  Child slow("/bin/sh",
             {"-c", "(for i in 1 2 3 4 5 6 7 8 9 10; do sleep 0.15; printf S; done) | " +
                        CurlCommand(*certs_, writer_->port(), GetParam()) +
                        "/api/v1/dev/sdb -X POST -T - -H '" + Tok("p") + "' -w '%{http_code}'"});
  // Without this wait the fast write could be served first, and the test would fail for no fault
  // of the writer.
  ASSERT_TRUE(WaitWritesQueued(c1, 1)) << writer_->child().Stderr();
  auto t0 = std::chrono::steady_clock::now();
  Response fast = c2.Post("/api/v1/dev/sdc", {Tok("q")}, "FAST");
  ASSERT_EQ(fast.code, CURLE_OK) << fast.error;
  // The fast write waited for the rest of the slow body (some 1.3 s): when
  // it is answered, the slow body is on the disk in full.
  EXPECT_EQ(DeviceBytes("/dev/sdb", 10), std::string(10, 'S'))
      << "the fast write was not held back";
  // 400 ms is far below the expected 1.3 s, which leaves room for t0 being taken late on a slow
  // machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms) << "the fast write was not held back";
  ASSERT_EQ(slow.Wait(10s), 0);
  EXPECT_EQ(slow.Stdout(), "200");
  EXPECT_EQ(fast.status, 200);
  EXPECT_EQ(DeviceBytes("/dev/sdb", 10), std::string(10, 'S'));
  EXPECT_EQ(DeviceBytes("/dev/sdc", 4), "FAST");
  EXPECT_EQ(c1.Get("/api/v1/dev/sdb/release", {Tok("p")}).status, 200);
  EXPECT_EQ(c2.Get("/api/v1/dev/sdc/release", {Tok("q")}).status, 200);
}

// What must never be acquired: disks in use, other kinds of device nodes,
// directories, links to streams, a second name of an acquired disk.
TEST_P(WriterApi, RefusesWhatIsNotAFreeDisk) {
  Client c = NewClient();
  // Held during the loop so that disk0, a second name for an acquired disk, is refused as busy.
  // The token is the same one, so holding a disk under one name gives no right to it under
  // another.
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("r")}).status, 200);
  const std::string busy = "device or resource busy";
  struct {
    // The name goes into the URL as it stands. "%00" is therefore decoded by the writer to a NUL
    // byte, which its message shows escaped as \x00.
    std::string name, body;
  } cases[] = {
      {"sdd",
       "server encountered an error: failed to open /dev/sdd: \"open /dev/sdd: " + busy + "\""},
      {"sdd1",
       "server encountered an error: failed to open /dev/sdd1: \"open /dev/sdd1: " + busy + "\""},
      {"disk0",
       "server encountered an error: failed to open /dev/disk0: \"open /dev/disk0: " + busy + "\""},
      {"mem", "server encountered an error: /dev/mem is not a block device"},
      {"kmsg", "server encountered an error: /dev/kmsg is not a block device"},
      {"null", "server encountered an error: /dev/null is not a block device"},
      {"stdout", "server encountered an error: /dev/stdout is not a block device"},
      {"block", "server encountered an error: /dev/block is not a block device"},
      {"%00", "server encountered an error: invalid device name \"\\x00\""},
  };
  for (const auto& k : cases) {
    Response r = c.Get("/api/v1/dev/" + k.name + "/acquire", {Tok("r")});
    EXPECT_EQ(r.status, 500) << k.name;
    EXPECT_EQ(r.body, k.body) << k.name;
  }
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {Tok("r")}).status, 200);
}

TEST_P(WriterApi, ClientWithoutCertificateIsNotServed) {
  Client c(*certs_, writer_->port(), GetParam(), /*with_cert=*/false);
  Response r = c.Get("/api/v1/dev/sdb/release", {Tok("x")});
  // With a certificate this request gets a 200, as in RouterDefaults, so the failure comes from
  // the missing certificate. The exact curl error is left open because under TLS 1.3 a client can
  // finish its side of the handshake before the refusal arrives. Status 0 means that no HTTP reply
  // came.
  EXPECT_NE(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 0);
}

INSTANTIATE_TEST_SUITE_P(Protocols, WriterApi, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) { return info.param == Proto::kH1 ? "h1" : "h2"; });

// ---- one writer per test: shutdown ----

bool ExclusivelyOpenable(const std::string& dev) {
  // On Linux, O_EXCL without O_CREAT makes opening a block device fail with EBUSY while it is in
  // use, for instance mounted or held by another exclusive open. Other failures, such as a missing
  // node, also count as not openable.
  int fd = open(dev.c_str(), O_WRONLY | O_EXCL);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(WriterShutdown, SigtermWithDevicesAcquired) {
  Certs certs;
  Writer w(certs);
  ASSERT_TRUE(w.Ready()) << w.child().Stderr();
  Client c(certs, w.port(), Proto::kH2);
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("s")}).status, 200);
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("s")}).status, 200);
  // Shows that the probe does fail while the writer holds the disk, which gives the two successes
  // after the exit their meaning.
  EXPECT_FALSE(ExclusivelyOpenable("/dev/sdb"));
  w.child().Signal(SIGTERM);
  // A second signal, once the first is being handled, changes nothing.
  EXPECT_TRUE(WaitLogMessage(w.child(), "shutting down http server")) << w.child().Stderr();
  w.child().Signal(SIGINT);
  ASSERT_EQ(w.child().Wait(20s), 0) << w.child().Stderr();
  std::vector<std::string> log = w.child().LogMessages();
  // Each acquire is logged with the token's first 8 characters only.
  ASSERT_GE(log.size(), 2u) << w.child().Stderr();
  EXPECT_EQ(log[0], "acquired sdb (8388608 bytes) for token \"s\"");
  EXPECT_EQ(log[1], "acquired sdc (8388608 bytes) for token \"s\"");
  // Drops the two acquire lines, so that index 0 below is the first line of the shutdown.
  log.erase(log.begin(), log.begin() + 2);
  std::vector<std::string> want = {"shutting down http server", "shutting down writer worker",
                                   "Loop has ended. Running cleanup", "Lock acquired"};
  ASSERT_GE(log.size(), 8u) << w.child().Stderr();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(log[i], want[i]);
  std::vector<std::string> closing(log.begin() + 4, log.begin() + 6);
  std::sort(closing.begin(), closing.end());
  EXPECT_EQ(closing, (std::vector<std::string>{"Closing device: sdb", "Closing device: sdc"}));
  EXPECT_EQ(log[6], "Waiting for devices to close");
  EXPECT_EQ(log[7], "devices are now closed");
  EXPECT_TRUE(ExclusivelyOpenable("/dev/sdb"));
  EXPECT_TRUE(ExclusivelyOpenable("/dev/sdc"));
  // Every routed request left one Common Log Format line.
  std::vector<std::string> requests = Lines(w.child().Stdout());
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("\"GET /api/v1/dev/sdb/acquire HTTP/2.0\" 200 0"), std::string::npos)
      << requests[0];
}

TEST(WriterShutdown, SigtermDuringAnUpload) {
  Certs certs;
  Writer w(certs);
  ASSERT_TRUE(w.Ready()) << w.child().Stderr();
  Client c(certs, w.port(), Proto::kH1);
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("u")}).status, 200);
  // Clears the 35 bytes at offset 100, so that the U bytes found there later can only come from
  // the slow upload.
  ASSERT_EQ(
      c.Post("/api/v1/dev/sdb", {Tok("u"), "X-Write-Offset: 100"}, std::string(35, '\0')).status,
      200);
  // An upload that lasts about 7 seconds: longer than the 5-second grace.
  Response upload;
  // From here to the join only EXPECT checks may be used. A failing ASSERT would return from the
  // test and destroy a joinable thread, which ends the whole program through std::terminate. The
  // thread also writes to `upload` and uses `c`, so neither may be touched before the join.
  std::thread t([&] {
    int sent = 0;
    upload = c.PostFrom(
        "/api/v1/dev/sdb", {Tok("u"), "X-Write-Offset: 100"},
        [&](char* buf, size_t) {
          // One byte per call, each after 200 ms: 35 calls make the 7 seconds, and the count
          // matches the length given to PostFrom.
          if (sent == 35) return size_t{0};
          std::this_thread::sleep_for(200ms);
          buf[0] = 'U';
          ++sent;
          return size_t{1};
        },
        35);
  });
  // The signal comes once the upload is in the writer's loop.
  Client metrics(certs, w.port(), Proto::kH1);
  EXPECT_TRUE(WaitWritesQueued(metrics, 1)) << w.child().Stderr();
  w.child().Signal(SIGTERM);
  int status = w.child().Wait(30s);
  t.join();
  EXPECT_EQ(status, 0) << w.child().Stderr();
  // The write was finished before the worker stopped. (Its response may or
  // may not have reached the client before the process ended.)
  EXPECT_EQ(DeviceBytes("/dev/sdb", 35, 100), std::string(35, 'U'));
  std::vector<std::string> log = w.child().LogMessages();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "acquired sdb (8388608 bytes) for token \"u\"");
  log.erase(log.begin());
  EXPECT_EQ(log[0], "shutting down http server");
  // The HTTP shutdown gives up after its grace period, but the worker is stopped only after that
  // and still finishes the write in hand. This is why the exit status is 0 and the 35 bytes are
  // complete.
  EXPECT_EQ(log[1], "failed to shutdown web server: \"context deadline exceeded\"");
  EXPECT_EQ(log[2], "shutting down writer worker");
  EXPECT_TRUE(ExclusivelyOpenable("/dev/sdb"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

TEST(WriterStartup, PortZeroMeansTheDefaultPort) {
  Certs certs;
  Writer w(certs, 0);
  // Waits on the number itself, since the port asked for was 0. Port 6677 must be free on the
  // machine running the test.
  ASSERT_TRUE(WaitListening(6677)) << w.child().Stderr();
  Client c(certs, 6677, Proto::kH1);
  // Sent without a token, so the reply identifies the writer while no disk is acquired.
  Response r = c.Get("/api/v1/dev/sdb/acquire");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "missing X-Client-Token");
  w.child().Signal(SIGTERM);
  EXPECT_EQ(w.child().Wait(20s), 0);
}

TEST(WriterStartup, ListeningFailuresAreFatal) {
  Certs certs;
  Writer first(certs);
  ASSERT_TRUE(first.Ready());
  // `first` must still be listening while `second` starts, so it is stopped only at the end of the
  // test.
  Writer second(certs, first.port());
  EXPECT_EQ(second.child().Wait(20s), 1);
  std::vector<std::string> log = second.child().LogMessages();
  ASSERT_EQ(log.size(), 1u) << second.child().Stderr();
  EXPECT_EQ(log[0],
            "listen tcp :" + std::to_string(first.port()) + ": bind: address already in use");
  // 70000 is above 65535, the highest TCP port. Only the exit status and the single log line are
  // checked, not the wording.
  Writer out_of_range(certs, 70000);
  EXPECT_EQ(out_of_range.child().Wait(20s), 1);
  EXPECT_EQ(out_of_range.child().LogMessages().size(), 1u) << out_of_range.child().Stderr();
  first.child().Signal(SIGTERM);
  EXPECT_EQ(first.child().Wait(20s), 0);
}

}  // namespace
}  // namespace e2e
