// Bad input against both services, kept as it was tried on them: requests
// the writer refuses before it reads their bodies (and what those bodies
// must not become), compression bombs with a checksum, device names no disk
// has, and ranges that ask for too much or for nothing sensible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/writer_client.h"
#include "vantor-writer/storage/testing.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

namespace t = ::writer::storage::testing;
constexpr size_t kDisk = 8 << 20;

// The request log lines (the service's standard output) that hold text.
int LoggedRequests(const Child& service, const std::string& text) {
  int n = 0;
  for (const std::string& l : Lines(service.Stdout())) n += l.find(text) != std::string::npos;
  return n;
}

class WriterBadInput : public WriterSuite<WriterBadInput> {};

// A write refused before its body is read leaves the disk as it was, and its
// body, though it holds requests, is never taken for one: the connection is
// drained or closed, never read on from the middle of a body.
TEST_P(WriterBadInput, EarlyRejectsWriteNothingAndRunNothingInTheBody) {
  Client c = NewClient();
  const int releases = LoggedRequests(writer_->child(), "/api/v1/dev/sdb/release");
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("v")}).status, 200);
  const std::string before = DeviceBytes("/dev/sdb", kDisk);
  const std::string smuggled =
      "GET /api/v1/dev/sdb/release HTTP/1.1\r\nHost: localhost\r\nX-Client-Token: v\r\n\r\n"
      "POST /api/v1/dev/sdb HTTP/1.1\r\nHost: localhost\r\nX-Client-Token: v\r\n"
      "Content-Length: 4\r\n\r\nEVIL";
  std::string body;
  while (body.size() < (1 << 20)) body += smuggled;
  const std::string sha_bad = "invalid X-Checksum-Sha256 header: want 64 lower-case hex digits";
  struct {
    const char* what;
    std::string disk;
    std::vector<std::string> headers;
    long status;
    std::string resp;
  } cases[] = {
      {"no token", "sdb", {}, 400, "missing X-Client-Token"},
      {"empty token", "sdb", {"X-Client-Token;"}, 400, "missing X-Client-Token"},
      {"offset not a number",
       "sdb",
       {Tok("v"), "X-Write-Offset: 12abc"},
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"12abc\\\": invalid syntax\""},
      {"offset out of range",
       "sdb",
       {Tok("v"), "X-Write-Offset: 9223372036854775808"},
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"9223372036854775808\\\": "
       "value out of range\""},
      {"offset with a space",
       "sdb",
       {Tok("v"), "X-Write-Offset: 1 2"},
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"1 2\\\": invalid syntax\""},
      {"durable neither 0 nor 1",
       "sdb",
       {Tok("v"), "X-Write-Durable: yes"},
       400,
       "X-Write-Durable must be 0 or 1"},
      {"another token", "sdb", {Tok("w")}, 400, "\"disk already acquired by other client\""},
      {"a disk not acquired", "sdc", {Tok("v")}, 400, "\"disk not acquired\""},
      {"a checksum header out of form", "sdb", {Tok("v"), "X-Checksum-Sha256: nope"}, 400, sha_bad},
      {"both checksum headers",
       "sdb",
       {Tok("v"), "X-Checksum-Sha256: " + std::string(64, 'a'), "X-Checksum-Xxhash: 1"},
       400,
       "only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given"},
      {"gzip that is not",
       "sdb",
       {Tok("v"), "Content-Encoding: gzip"},
       500,
       "server encountered an error: gzip: invalid header"},
      {"zlib that is not",
       "sdb",
       {Tok("v"), "Content-Encoding: zlib"},
       500,
       "server encountered an error: zlib: invalid header"},
  };
  for (const auto& k : cases) {
    for (bool chunked : {false, true}) {
      const std::string what = std::string(k.what) + (chunked ? ", chunked" : "");
      size_t pos = 0;
      Response r = c.PostFrom(
          "/api/v1/dev/" + k.disk, k.headers,
          [&](char* buf, size_t max) {
            size_t n = std::min({max, body.size() - pos, size_t{65536}});
            std::copy_n(body.data() + pos, n, buf);
            pos += n;
            return n;
          },
          chunked ? -1 : static_cast<long long>(body.size()));
      ExpectResponse(r, k.status, k.resp, what);
      EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == before) << what << ": the disk changed";
      // Still held by v: nothing in the body released it.
      Response f = c.Post("/api/v1/dev/sdb/flush", {Tok("v")}, "");
      EXPECT_EQ(f.status, 200) << what << ": " << f.body;
    }
  }
  EXPECT_EQ(LoggedRequests(writer_->child(), "/api/v1/dev/sdb/release"), releases);
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {Tok("v")}).status, 200);
}

// total zero bytes as one compressed stream (windowBits as zlib's: 15 + 16
// gzip, 15 zlib, -15 raw deflate), made in pieces.
std::string ZeroBomb(int window_bits, size_t total) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(16 << 20, '\0');
  std::string out;
  std::vector<char> buf(1 << 20);
  for (size_t fed = 0; fed < total;) {
    const size_t n = std::min(zeros.size(), total - fed);
    fed += n;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf.data());
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, fed == total ? Z_FINISH : Z_NO_FLUSH);
      out.append(buf.data(), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

std::string XxhOfZeros(size_t total) {
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  const std::string zeros(16 << 20, '\0');
  for (size_t fed = 0; fed < total; fed += zeros.size()) {
    XXH64_update(st, zeros.data(), std::min(zeros.size(), total - fed));
  }
  const unsigned long long h = XXH64_digest(st);
  XXH64_freeState(st);
  return std::to_string(h);
}

// The peak resident memory of a process, in bytes (VmHWM).
int64_t PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmHWM:", 0) == 0) return std::stoll(l.substr(6)) * 1024;
  }
  return -1;
}

// A checksummed write holds its decoded bytes until they are checked, so a
// body that decodes to far more than the 64 MiB such a write may hold is
// refused at the bound: nothing written, and the writer never holds more
// than the bound.
TEST_P(WriterBadInput, CompressionBombsWithAChecksum) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("bomb")}).status, 200);
  const std::string before = DeviceBytes("/dev/sdc", kDisk);
  const std::string too_large = "request body too large for a checksummed write (64 MiB at most)";
  constexpr size_t kGiB = size_t{1} << 30, k256MiB = size_t{256} << 20;
  // 1 GiB as 64 gzip members of 16 MiB each, 256 MiB as one zlib and one raw
  // deflate stream.
  std::string gzip;
  {
    const std::string member = ZeroBomb(15 + 16, 16 << 20);
    for (int i = 0; i < 64; ++i) gzip += member;
  }
  struct {
    const char* encoding;
    std::string body;
    size_t decoded;
  } cases[] = {
      {"gzip", gzip, kGiB},
      {"zlib", ZeroBomb(15, k256MiB), k256MiB},
      {"deflate", ZeroBomb(-15, k256MiB), k256MiB},
  };
  for (const auto& k : cases) {
    ASSERT_LT(k.body.size(), size_t{2} << 20) << k.encoding;  // small on the wire
    for (const std::string& sum : {"X-Checksum-Xxhash: " + XxhOfZeros(k.decoded),
                                   "X-Checksum-Sha256: " + std::string(64, 'a')}) {
      Response r =
          c.Post("/api/v1/dev/sdc",
                 {Tok("bomb"), std::string("Content-Encoding: ") + k.encoding, sum}, k.body);
      ExpectResponse(r, 413, too_large, std::string(k.encoding) + ", " + sum);
      EXPECT_TRUE(DeviceBytes("/dev/sdc", kDisk) == before) << k.encoding;
    }
  }
  const int64_t peak = PeakRss(writer_->child().pid());
  std::cout << "writer peak RSS after the bombs: " << peak << " bytes\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's shadow and quarantine make any figure meaningless.)
  EXPECT_LT(peak, int64_t{192} << 20) << "the writer held " << peak << " bytes at its peak";
#endif
  EXPECT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("bomb")}).status, 200);
}

// Names that are no disk: each refused with the system's own reason before
// anything is opened; names that hide a path are redirected to their clean
// form (to follow or not), never resolved to another device.
TEST_P(WriterBadInput, DeviceNamesThatAreNoDisk) {
  Client c = NewClient();
  const std::string long_name(300, 'a');
  const std::string none = ": no such file or directory";
  struct {
    std::string path;  // after /api/v1/dev/, as sent
    long status;
    std::string body_or_location;
  } cases[] = {
      {long_name + "/acquire", 500,
       "server encountered an error: failed to open /dev/" + long_name + ": \"stat /dev/" +
           long_name + ": file name too long\""},
      {"sd%20b/acquire", 500, "server encountered an error: stat /dev/sd b" + none},
      {"sdb%0A/acquire", 500, "server encountered an error: stat /dev/sdb\n" + none},
      {"sdb%00/acquire", 500, "server encountered an error: invalid device name \"sdb\\x00\""},
      {"%00/acquire", 500, "server encountered an error: invalid device name \"\\x00\""},
      {"%2e%2e/acquire", 301, "/api/v1/acquire"},
      {"..%2Fsdb/acquire", 301, "/api/v1/sdb/acquire"},
      {"sdb%2F/acquire", 301, "/api/v1/dev/sdb/acquire"},
      {"sdb%2f..%2f..%2fsdc/acquire", 301, "/api/v1/sdc/acquire"},
      {"sdb/acquire%00", 404, "404 page not found\n"},
  };
  for (const auto& k : cases) {
    Response r = c.Get("/api/v1/dev/" + k.path, {Tok("n")});
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.status == 301 ? r.headers["location"] : r.body, k.body_or_location) << k.path;
  }
  // None of them left a disk held: another token acquires both.
  for (const char* d : {"sdb", "sdc"}) {
    EXPECT_EQ(c.Get(std::string("/api/v1/dev/") + d + "/acquire", {Tok("free")}).status, 200) << d;
    EXPECT_EQ(c.Get(std::string("/api/v1/dev/") + d + "/release", {Tok("free")}).status, 200) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, WriterBadInput, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) { return info.param == Proto::kH1 ? "h1" : "h2"; });

// The replicator: names that are no registered disk, on every route that
// takes one, and ranges that ask for too much or nothing sensible.
class ReplicatorBadInput : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() {
    certs_ = new Certs();
    port_ = FreePort();
    replicator_ =
        new Child(BinPath("replicator"),
                  {"run", "-listen-port", std::to_string(port_), "-cert", *certs_ / "srv-cert.pem",
                   "-key", *certs_ / "srv-key.pem", "-ca-cert", *certs_ / "ca-cert.pem"});
    ASSERT_TRUE(WaitListening(port_)) << replicator_->Stderr();
  }
  static void TearDownTestSuite() {
    delete replicator_;
    delete certs_;
  }
  Response Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    Client c(*certs_, port_, GetParam());
    return c.Get(path, headers);
  }

  static Certs* certs_;
  static Child* replicator_;
  static int port_;
};
Certs* ReplicatorBadInput::certs_ = nullptr;
Child* ReplicatorBadInput::replicator_ = nullptr;
int ReplicatorBadInput::port_ = 0;

// Every route that takes a disk name looks it up in the registry only: a
// name no disk has is "resource not found", and one that hides a path is
// redirected to its clean form, never resolved to another device.
TEST_P(ReplicatorBadInput, DeviceNamesThatAreNoDisk) {
  const std::string long_name(300, 'a');
  for (const std::string& name : {long_name, std::string("sd%20d"), std::string("sdd%0A"),
                                  std::string("sdd%00"), std::string("%00")}) {
    for (const std::string& route :
         {"/api/v1/dev/" + name, "/api/v1/dev/" + name + "/chunks",
          "/api/v1/dev/" + name + "/chunks/changes", "/device/" + name}) {
      Response r = Get(route);
      EXPECT_EQ(r.status, 404) << route;
      EXPECT_EQ(r.body, "resource not found") << route;
    }
  }
  struct {
    std::string route, location;
  } redirects[] = {
      {"/api/v1/dev/..%2Fsdd", "/api/v1/sdd"},
      {"/api/v1/dev/..%2Fsdd/chunks", "/api/v1/sdd/chunks"},
      {"/device/..%2Fsdd", "/sdd"},
      {"/api/v1/dev/%2e%2e", "/api/v1"},
      {"/device/%2e%2e", "/"},
      {"/api/v1/dev/sdd%2F/chunks", "/api/v1/dev/sdd/chunks"},
      {"/api/v1/dev/sdd%2f..%2fsdb", "/api/v1/dev/sdb"},
      {"/api/v1/dev/sdd%2f..%2fsdb/chunks/changes", "/api/v1/dev/sdb/chunks/changes"},
      {"/device/sdd%2f..%2fsdb", "/device/sdb"},
  };
  for (const auto& k : redirects) {
    Response r = Get(k.route);
    EXPECT_EQ(r.status, 301) << k.route;
    EXPECT_EQ(r.headers["location"], k.location) << k.route;
  }
}

// Ranges are served as the reference server serves them: overlapping ones
// that sum past the disk give the whole disk once, numbers past 64 bits are
// refused, each of many small ranges is its own part.
TEST_P(ReplicatorBadInput, RangesThatAskTooMuchOrNothingSensible) {
  constexpr int64_t kSize = 4 << 20;
  const std::string all = "bytes 0-4194303/4194304";
  std::string hundred = "bytes=0-0";
  for (int i = 1; i < 100; ++i) hundred += ",0-0";
  struct {
    std::string range;
    long status;
    std::string content_range;  // of a single part
    int64_t size;               // body bytes; -1: a multipart body
    int parts;                  // of a multipart body
  } cases[] = {
      {"bytes=0-0,0-0", 206, "", -1, 2},
      {hundred, 206, "", -1, 100},
      {"bytes=0-,0-", 200, "", kSize, 0},  // more than the disk: ignored
      {"bytes=0-9223372036854775806,1-1", 200, "", kSize, 0},
      {"bytes=9223372036854775807-", 416, "bytes */4194304", 33, 0},
      {"bytes=-9223372036854775808", 416, "", 14, 0},  // past int64
      {"bytes=-9223372036854775807", 206, all, kSize, 0},
      {"bytes=4194303-4194303", 206, "bytes 4194303-4194303/4194304", 1, 0},
      {"bytes=4194304-4194304,0-0", 206, "bytes 0-0/4194304", 1, 0},  // the one that overlaps
      {"bytes=1-0", 416, "", 14, 0},
      {"bytes=0--1", 416, "", 14, 0},
      // A zero-length suffix: a zero-length range at the end, as the
      // reference server answers it.
      {"bytes=-0", 206, "bytes 4194304-4194303/4194304", 0, 0},
  };
  for (const auto& k : cases) {
    const std::string what = k.range.substr(0, 40);
    Response r = Get("/device/sdd", {"Range: " + k.range});
    ASSERT_EQ(r.code, CURLE_OK) << what << ": " << r.error;
    EXPECT_EQ(r.status, k.status) << what;
    EXPECT_EQ(r.headers["content-range"], k.content_range) << what;
    if (k.size >= 0) {
      EXPECT_EQ(static_cast<int64_t>(r.body.size()), k.size) << what;
      continue;
    }
    int parts = 0;
    for (size_t at = 0;
         (at = r.body.find("Content-Range: bytes 0-0/4194304", at)) != std::string::npos; ++at) {
      ++parts;
    }
    EXPECT_EQ(parts, k.parts) << what;
    EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << what;
  }
  // Every range refused or served, the replicator still serves.
  EXPECT_EQ(Get("/device/sdd", {"Range: bytes=0-9"}).body, std::string(10, '\0'));
}

INSTANTIATE_TEST_SUITE_P(Protocols, ReplicatorBadInput, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) { return info.param == Proto::kH1 ? "h1" : "h2"; });

}  // namespace
}  // namespace e2e
