// The writer's read side end to end: GET .../info and GET .../checksums of
// the real program over HTTP/1.1 and HTTP/2, against lab disks, the bodies
// checked against the system's own tools (blockdev, dd with sha256sum and
// xxhsum) and against the replicator's chunk list of the same disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/writer_client.h"
#include "vantor-writer/storage/testing.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

namespace t = ::writer::storage::testing;
constexpr int64_t kDisk = 8 << 20;

struct Chunk {
  int64_t offset, length;
  std::string checksum;
};

// The chunk list as the replicator writes it, spelled out here.
std::string ChunkListJSON(const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return "[]";
  std::string s = "[";
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) s += ",";
    s += "\n    {\n        \"offset\": " + std::to_string(chunks[i].offset) +
         ",\n        \"length\": " + std::to_string(chunks[i].length) +
         ",\n        \"checksum\": \"" + chunks[i].checksum + "\"\n    }";
  }
  return s + "\n]";
}

std::string Shell(const std::string& cmd) {
  ProgramResult r = RunProgram("/bin/sh", {"-c", cmd});
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.err;
  return r.out;
}

// The chunks of [offset, offset + length) of dev (clipped to size), each
// hashed by dd piped into sha256sum or xxhsum (XXH64, its hex digest turned
// into the decimal text).
std::vector<Chunk> ToolChunks(const std::string& dev, const std::string& algo, int64_t chunk,
                              int64_t offset, int64_t length, int64_t size) {
  const int64_t end = length < 0 || length > size - offset ? size : offset + length;
  std::vector<Chunk> out;
  std::string script;
  for (int64_t pos = offset; pos < end; pos += chunk) {
    const int64_t len = std::min(chunk, end - pos);
    out.push_back({pos, len, ""});
    script += "dd if=" + dev + " bs=1M iflag=skip_bytes,count_bytes skip=" + std::to_string(pos) +
              " count=" + std::to_string(len) + " status=none | " +
              (algo == "sha256" ? "sha256sum" : "xxhsum -H1") + "\n";
  }
  if (out.empty()) return out;
  std::istringstream lines(Shell(script));
  for (Chunk& c : out) {
    std::string line;
    std::getline(lines, line);
    std::string digest = line.substr(0, line.find(' '));
    c.checksum = algo == "sha256" ? digest : std::to_string(std::stoull(digest, nullptr, 16));
  }
  return out;
}

class WriterChecksums : public WriterSuite<WriterChecksums> {};

// The bodies of both routes, byte for byte, for a disk with data here and
// there and zeros elsewhere.
TEST_P(WriterChecksums, ExactBodies) {
  Client c = NewClient();
  const std::string tok = Tok(Token());
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {tok}).status, 200);
  const int seed = 3 + static_cast<int>(GetParam());
  for (int64_t at : {int64_t{0}, int64_t{2'999'990}, int64_t{7'000'000}}) {
    Response w = c.Post("/api/v1/dev/sdb", {tok, "X-Write-Offset: " + std::to_string(at)},
                        t::MixedData(1'000'000, seed + static_cast<int>(at % 7)));
    ASSERT_EQ(w.status, 200) << w.body;
  }

  Response info = c.Get("/api/v1/dev/sdb/info", {tok});
  const std::string sectors = Shell("blockdev --getss --getpbsz /dev/sdb");
  std::istringstream ss(sectors);
  int64_t logical = 0, physical = 0;
  ss >> logical >> physical;
  ASSERT_GT(logical, 0);
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "{\n    \"device-name\": \"sdb\",\n    \"size\": " + std::to_string(kDisk) +
                           ",\n    \"logical-sector-size\": " + std::to_string(logical) +
                           ",\n    \"physical-sector-size\": " + std::to_string(physical) + "\n}");
  EXPECT_EQ(info.headers["content-type"], "application/json");
  EXPECT_EQ(info.http_version, GetParam() == Proto::kH1 ? "1.1" : "2");

  const struct {
    std::string query, algo;
    int64_t chunk, offset, length;
  } cases[] = {
      {"chunk-size=3000000&hash-method=sha256", "sha256", 3'000'000, 0, -1},
      {"hash-method=xxhash&chunk-size=1048576", "xxhash", 1 << 20, 0, -1},
      {"chunk-size=65536&hash-method=sha256", "sha256", 65536, 0, -1},
      {"chunk-size=16777216&hash-method=xxhash", "xxhash", 16 << 20, 0, -1},
      {"chunk-size=1000000&hash-method=sha256&offset=2500000&length=3333333", "sha256", 1'000'000,
       2'500'000, 3'333'333},
      {"chunk-size=1000000&hash-method=xxhash&offset=8000000", "xxhash", 1'000'000, 8'000'000, -1},
      {"chunk-size=3000000&hash-method=xxhash&length=99999999999", "xxhash", 3'000'000, 0,
       99'999'999'999},
      {"chunk-size=4096&hash-method=sha256&offset=8388608", "sha256", 4096, kDisk, -1},
      {"chunk-size=4096&hash-method=xxhash&length=0", "xxhash", 4096, 0, 0},
  };
  for (const auto& k : cases) {
    Response r = c.Get("/api/v1/dev/sdb/checksums?" + k.query, {tok});
    EXPECT_EQ(r.code, CURLE_OK) << k.query << ": " << r.error;
    EXPECT_EQ(r.status, 200) << k.query;
    EXPECT_EQ(r.headers["content-type"], "application/json") << k.query;
    EXPECT_EQ(r.body,
              ChunkListJSON(ToolChunks("/dev/sdb", k.algo, k.chunk, k.offset, k.length, kDisk)))
        << k.query;
    // The trailing-slash form is the same route.
    if (k.chunk == 3'000'000) {
      EXPECT_EQ(c.Get("/api/v1/dev/sdb/checksums/?" + k.query, {tok}).body, r.body) << k.query;
    }
  }

  // Many small chunks: a body of some 300 KB, sent in pieces, and the same
  // again gzip-compressed for a client that accepts it (curl --compressed).
  const std::string disk = DeviceBytes("/dev/sdb", kDisk);
  std::vector<Chunk> small;
  for (int64_t pos = 0; pos < kDisk; pos += 4096) {
    small.push_back({pos, 4096, t::Sha256Hex(disk.substr(pos, 4096))});
  }
  const std::string q = "/api/v1/dev/sdb/checksums?chunk-size=4096&hash-method=sha256";
  Response plain = c.Get(q, {tok});
  EXPECT_EQ(plain.body, ChunkListJSON(small));
  TempDir tmp;
  const std::string headers = tmp / "headers", body = tmp / "body";
  Shell(CurlCommand(*certs_, writer_->port(), GetParam()) + "'" + q + "' --fail --compressed -H '" +
        tok + "' -D " + headers + " -o " + body);
  EXPECT_EQ(ReadWhole(body), plain.body);
  std::string h = ReadWhole(headers);
  for (char& ch : h) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(h.find("content-encoding: gzip"), std::string::npos) << h;
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {tok}).status, 200);
}

// Each write answered is seen by the checksums asked for right after it,
// over another connection.
TEST_P(WriterChecksums, SeeTheWriteAnsweredJustBefore) {
  Client writes = NewClient(), reads = NewClient();
  const std::string tok = Tok(Token());
  ASSERT_EQ(writes.Get("/api/v1/dev/sdc/acquire", {tok}).status, 200);
  for (int i = 0; i < 12; ++i) {
    const std::string data =
        t::MixedData(500'000 + 1000 * i, 100 * i + static_cast<int>(GetParam()));
    const int64_t at = (int64_t{i} * 611'953) % (kDisk - static_cast<int64_t>(data.size()));
    std::vector<std::string> hdrs{tok, "X-Write-Offset: " + std::to_string(at)};
    // Every other write compressed: it is decoded before it is written.
    Response w = i % 2 ? writes.Post("/api/v1/dev/sdc", hdrs, data)
                       : writes.Post("/api/v1/dev/sdc", {tok, hdrs[1], "Content-Encoding: gzip"},
                                     t::Gzip(data));
    ASSERT_EQ(w.status, 200) << w.body;
    const std::string q =
        "/api/v1/dev/sdc/checksums?hash-method=sha256&chunk-size=" + std::to_string(data.size()) +
        "&offset=" + std::to_string(at) + "&length=" + std::to_string(data.size());
    Response r = reads.Get(q, {tok});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, ChunkListJSON({{at, static_cast<int64_t>(data.size()), t::Sha256Hex(data)}}))
        << "write " << i << " at " << at;
  }
  EXPECT_EQ(writes.Get("/api/v1/dev/sdc/release", {tok}).status, 200);
}

// Only the token that holds the disk is told anything, with the texts of
// the other routes.
TEST_P(WriterChecksums, TokenRules) {
  Client c = NewClient();
  const std::string tok = Tok(Token());
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {tok}).status, 200);
  for (std::string route : {"info", "checksums?chunk-size=4096&hash-method=sha256"}) {
    const std::string sdb = "/api/v1/dev/sdb/" + route, sdc = "/api/v1/dev/sdc/" + route;
    const struct {
      std::string path;
      std::vector<std::string> headers;
      long status;
      std::string body;
    } cases[] = {
        {sdb, {}, 400, "missing X-Client-Token"},
        {sdb, {Tok("")}, 400, "missing X-Client-Token"},
        {sdb, {Tok("someone-else")}, 401, "\"access denied\""},
        {sdc, {tok}, 400, "\"disk not acquired\""},
        {"/api/v1/dev/nosuchdisk/" + route, {tok}, 400, "\"disk not acquired\""},
    };
    for (const auto& k : cases) {
      Response r = c.Get(k.path, k.headers);
      EXPECT_EQ(r.status, k.status) << k.path;
      EXPECT_EQ(r.body, k.body) << k.path;
    }
    EXPECT_EQ(c.Get(sdb, {tok}).status, 200) << sdb;
  }
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {tok}).status, 200);
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/info", {tok}).body, "\"disk not acquired\"");
}

TEST_P(WriterChecksums, BadQueryValues) {
  Client c = NewClient();
  const std::string tok = Tok(Token());
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {tok}).status, 200);
  const std::string chunk_bad = ": want a positive whole number of bytes";
  const std::string offset_bad =
      ": want a whole number of bytes from 0 to 8388608 (the disk's size)";
  const struct {
    std::string query, body;
  } cases[] = {
      {"", "missing chunk-size"},
      {"hash-method=sha256", "missing chunk-size"},
      {"chunk-size=&hash-method=sha256", "invalid chunk-size \"\"" + chunk_bad},
      {"chunk-size=0&hash-method=sha256", "invalid chunk-size \"0\"" + chunk_bad},
      {"chunk-size=-1&hash-method=sha256", "invalid chunk-size \"-1\"" + chunk_bad},
      {"chunk-size=%2B5&hash-method=sha256", "invalid chunk-size \"+5\"" + chunk_bad},
      {"chunk-size=1.5&hash-method=sha256", "invalid chunk-size \"1.5\"" + chunk_bad},
      {"chunk-size=10MiB&hash-method=sha256", "invalid chunk-size \"10MiB\"" + chunk_bad},
      {"chunk-size=99999999999999999999&hash-method=sha256",
       "invalid chunk-size \"99999999999999999999\"" + chunk_bad},
      {"chunk-size=4096", "missing hash-method"},
      {"chunk-size=4096&hash-method=", "invalid hash-method \"\": want sha256 or xxhash"},
      {"chunk-size=4096&hash-method=SHA256",
       "invalid hash-method \"SHA256\": want sha256 or xxhash"},
      {"chunk-size=4096&hash-method=md5", "invalid hash-method \"md5\": want sha256 or xxhash"},
      {"chunk-size=4096&hash-method=sha256&offset=-1", "invalid offset \"-1\"" + offset_bad},
      {"chunk-size=4096&hash-method=sha256&offset=8388609",
       "invalid offset \"8388609\"" + offset_bad},
      {"chunk-size=4096&hash-method=sha256&offset=0x10", "invalid offset \"0x10\"" + offset_bad},
      {"chunk-size=4096&hash-method=sha256&length=-5",
       "invalid length \"-5\": want a whole number of bytes"},
      {"chunk-size=4096&hash-method=sha256&length=",
       "invalid length \"\": want a whole number of bytes"},
  };
  for (const auto& k : cases) {
    Response r = c.Get("/api/v1/dev/sdb/checksums?" + k.query, {tok});
    EXPECT_EQ(r.status, 400) << k.query;
    EXPECT_EQ(r.body, k.body) << k.query;
  }
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {tok}).status, 200);
}

// The writer's list of a disk is the replicator's list of the same disk,
// byte for byte (sha256 over HTTP/1.1, xxhash over HTTP/2).
TEST_P(WriterChecksums, SameListAsTheReplicator) {
  const std::string algo = GetParam() == Proto::kH1 ? "sha256" : "xxhash";
  Client c = NewClient();
  const std::string tok = Tok(Token());
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {tok}).status, 200);
  Response w = c.Post("/api/v1/dev/sdc", {tok, "X-Write-Offset: 1234567"},
                      t::MixedData(2'000'000, 90 + static_cast<int>(GetParam())));
  ASSERT_EQ(w.status, 200);

  const int port = FreePort();
  Child replicator(
      BinPath("replicator"),
      RunArgs(*certs_, port, {"-chunk-size", "3000000", "-hash-method", algo, "-disks", "sdc"}));
  ASSERT_TRUE(WaitListening(port)) << replicator.Stderr();
  Client src(*certs_, port, GetParam());
  Response chunks;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
    chunks = src.Get("/api/v1/dev/sdc/chunks");
    if (chunks.status == 200 && chunks.body != "[]") break;
  }
  ASSERT_EQ(chunks.status, 200) << replicator.Stderr();
  ASSERT_NE(chunks.body, "[]") << "sdc not checksummed: " << replicator.Stderr();
  Response r = c.Get("/api/v1/dev/sdc/checksums?chunk-size=3000000&hash-method=" + algo, {tok});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, chunks.body);
  replicator.Signal(SIGTERM);
  replicator.Wait(20s);
  EXPECT_EQ(c.Get("/api/v1/dev/sdc/release", {tok}).status, 200);
}

INSTANTIATE_TEST_SUITE_P(Protocols, WriterChecksums, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) {
                           return info.param == Proto::kH1 ? "Http1" : "Http2";
                         });

// The peak resident memory of a process, in bytes (VmHWM).
int64_t PeakRSS(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmHWM:", 0) == 0) return std::stoll(l.substr(6)) * 1024;
  }
  return -1;
}

std::string ZeroSum(const std::string& algo, int64_t n) {
  const std::string zeros(static_cast<size_t>(n), '\0');
  if (algo == "sha256") return t::Sha256Hex(zeros);
  return std::to_string(static_cast<unsigned long long>(XXH64(zeros.data(), zeros.size(), 0)));
}

// A 1 GiB disk hashed whole, with chunks of 10 MiB and of 256 MiB: the
// writer's memory does not grow with the disk or the chunk size.
TEST(WriterChecksumsLarge, OneGibDiskWithinTheMemoryBound) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the memory bound is measured without sanitizers";
#endif
  Certs certs;
  Writer writer(certs);
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  Client c(certs, writer.port(), Proto::kH2);
  const int64_t size = int64_t{1} << 30;
  ASSERT_EQ(c.Get("/api/v1/dev/sde/acquire", {Tok("large")}).status, 200);
  for (auto [algo, chunk] : {std::pair<std::string, int64_t>{"sha256", 10 << 20},
                             std::pair<std::string, int64_t>{"xxhash", 256 << 20}}) {
    Response r = c.Get(
        "/api/v1/dev/sde/checksums?chunk-size=" + std::to_string(chunk) + "&hash-method=" + algo,
        {Tok("large")});
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<Chunk> want;
    const std::string full = ZeroSum(algo, chunk);
    for (int64_t pos = 0; pos < size; pos += chunk) {
      const int64_t len = std::min(chunk, size - pos);
      want.push_back({pos, len, len == chunk ? full : ZeroSum(algo, len)});
    }
    EXPECT_EQ(r.body, ChunkListJSON(want)) << algo;
  }
  const int64_t peak = PeakRSS(writer.child().pid());
  std::printf("writer peak RSS after hashing 1 GiB twice: %.1f MiB\n", peak / 1048576.0);
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, int64_t{64} << 20);
  EXPECT_EQ(c.Get("/api/v1/dev/sde/release", {Tok("large")}).status, 200);
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(writer.child().Wait(20s), 0) << writer.child().Stderr();
}

}  // namespace
}  // namespace e2e
