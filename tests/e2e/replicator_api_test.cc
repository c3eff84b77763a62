// The replicator's HTTPS API end to end: `replicator run` inside the disk
// lab, a libcurl client with the client certificate over HTTP/1.1 and
// HTTP/2, every answer checked against the lab disks' backing files.
//
// Lab (replicator_api_test.cmake): sdb 5 MiB of mixed content written by the
// fixture (chunks: random, zeros, random, zeros, text), sdc with a mounted
// ext4 partition, sdd a disk whose node the tests remove.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

namespace {

using e2e::Certs;
using e2e::Child;
using e2e::Client;
using e2e::FreePort;
using e2e::Proto;
using e2e::ReadWhole;
using e2e::Response;
using e2e::WaitListening;
using namespace std::chrono_literals;

DISKLAB_GUARD_ALL_TESTS();

// The server is started with this chunk size and MixedContent lays out sdb in the same unit, so
// chunk c covers bytes c * 1048576 up to (c + 1) * 1048576 - 1. The 64-bit type also makes each c
// * kChunk product 64-bit.
constexpr int64_t kChunk = 1 << 20;
// Five chunks make 5242880 bytes. The expected JSON, Content-Range and Content-Length texts below
// spell that number out, so a change here means changing them too.
constexpr int kChunks = 5;

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half of the byte first, so 0x0a becomes "0a" with its leading zero, in lower case like
    // the checksums the API prints.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

// Decodes one gzip member and stops at its end. If the server split its answer into several
// members, the later ones would be missing from the result and the callers' comparison with the
// disk bytes would fail.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept only the gzip wrapper; a bare zlib or deflate
  // stream ends the loop with a data error.
  inflateInit2(&zs, 16 + MAX_WBITS);
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Z_OK means progress was made and more may follow. A truncated stream ends the loop as well,
  // because inflate returns Z_BUF_ERROR once it has no input left, and the check after the loop
  // then fails.
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced; the last
    // round usually fills only part of the buffer.
    out.append(buf, sizeof buf - zs.avail_out);
  }
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END) << "gzip stream did not end cleanly";
  return out;
}

// Overwrites part of a device in place. The assertions leave only this function, so a caller
// carries on after a failure, with the test already marked as failed.
void WriteDevice(const std::string& path, const std::string& data, off_t off) {
  // There is no O_CREAT, so a missing device node fails here instead of leaving an ordinary file
  // of that name under /dev.
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(pwrite(fd, data.data(), data.size(), off), static_cast<ssize_t>(data.size()));
  fsync(fd);
  close(fd);
}

// The chunk contents the fixture writes to sdb.
std::string MixedContent() {
  // The seed is fixed and the standard defines this generator's output, so separate calls build
  // the same image and tests can write it again without sharing a copy.
  std::mt19937_64 rng(42);
  // Chunks 1 and 3 are never filled later and keep these zeros; the skipZeros and compression
  // tests depend on that.
  std::string img(kChunks * kChunk, '\0');
  auto fill_random = [&](int c) {
    for (int64_t i = 0; i < kChunk; i += 8) {
      uint64_t v = rng();
      std::memcpy(&img[c * kChunk + i], &v, 8);
    }
  };
  // Both calls draw from the one generator, so chunk 2 continues the sequence and does not repeat
  // chunk 0.
  fill_random(0);
  fill_random(2);
  std::string line = "every line of this text compresses well\n";
  // The line is 40 bytes long and 1048576 is not a multiple of 40, so the chunk ends with the
  // first 16 bytes of a line.
  for (int64_t i = 0; i < kChunk; ++i) img[4 * kChunk + i] = line[i % line.size()];
  return img;
}

// One replicator serving the lab, started once for the suite.
class Replicator {
 public:
  Replicator(const Certs& certs, const std::vector<std::string>& extra)
      : port_(FreePort()), child_(e2e::BinPath("replicator"), Args(certs, port_, extra)) {}
  // The constructor only starts the process. Call this before the first request, or the connection
  // may be refused.
  bool Ready() { return WaitListening(port_); }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  static std::vector<std::string> Args(const Certs& certs, int port,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> a{"-chunk-size", std::to_string(kChunk)};
    a.insert(a.end(), extra.begin(), extra.end());
    // RunArgs has no using-declaration here; the call finds it in the namespace of its Certs
    // argument.
    return RunArgs(certs, port, a);
  }
  // Must stay declared before child_: members are initialised in declaration order, and the
  // child's arguments are built from this port.
  int port_;
  Child child_;
};

// A HEAD request (libcurl's NOBODY), returning the status and the raw
// header block.
std::pair<long, std::string> Head(const Certs& certs, int port, Proto proto,
                                  const std::string& path) {
  CURL* h = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(port) + path;
  std::string resolve = "localhost:" + std::to_string(port) + ":127.0.0.1";
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  std::string headers;
  curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // libcurl copies string options, so the temporary string may go at the end of the statement.
  curl_easy_setopt(h, CURLOPT_CAINFO, (certs / "ca-cert.pem").c_str());
  curl_easy_setopt(h, CURLOPT_SSLCERT, (certs / "client-cert.pem").c_str());
  curl_easy_setopt(h, CURLOPT_SSLKEY, (certs / "client-key.pem").c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   proto == Proto::kH1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
  // Returning fewer bytes than were given would make libcurl abort the transfer.
  curl_easy_setopt(
      h, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &headers);
  long status = 0;
  // The status stays 0 when the transfer fails, which no real answer can be confused with.
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  curl_slist_free_all(res);
  // HTTP/1.1 may send header names in mixed case while HTTP/2 sends them in lower case. The values
  // are lowered too, so texts searched for in the result must be all lower case.
  std::transform(headers.begin(), headers.end(), headers.begin(), ::tolower);
  return {status, headers};
}

// Polls the disk until its checksums are complete.
bool WaitChecksummed(Client& c, const std::string& disk) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    Response r = c.Get("/api/v1/dev/" + disk + "?brief=true");
    // Both texts are required: no checksum run under way, and all chunks covered. Any other
    // answer, such as a 404 for a disk not registered yet, just leads to another poll.
    if (r.status == 200 && r.body.find("\"status\": \"idle\"") != std::string::npos &&
        r.body.find("\"percentage\": 100") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Runs each test over HTTP/1.1 and over HTTP/2. Both rounds belong to one suite, so they share one
// server, one disk image and one growing request log; tests here must leave sdb unchanged.
class ReplicatorApiTest : public ::testing::TestWithParam<Proto> {
 public:
  static void SetUpTestSuite() {
    image_ = new std::string(MixedContent());
    // The content has to be on the disk before the server starts, since the server computes its
    // checksums from what it reads there.
    WriteDevice("/dev/sdb", *image_, 0);
    certs_ = new Certs();
    server_ = new Replicator(*certs_, {});
    ASSERT_TRUE(server_->Ready()) << server_->child().Stderr();
    // Waiting here lets the tests expect complete checksums at once, such as 5 of 5 chunks in the
    // info record.
    Client c(*certs_, server_->port(), Proto::kH2);
    ASSERT_TRUE(WaitChecksummed(c, "sdb")) << server_->child().Stderr();
  }
  static void TearDownTestSuite() {
    // The server goes before the certificates it was started with.
    delete server_;
    delete certs_;
    delete image_;
  }

 protected:
  Response Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    // A new client for each request, so no test depends on a connection or header left by an
    // earlier one.
    Client c(*certs_, server_->port(), GetParam());
    return c.Get(path, headers);
  }
  // The request log lines written so far.
  static std::vector<std::string> LogLines() { return e2e::Lines(server_->child().Stdout()); }
  // Searches the whole log and retries for about one second. Lines of earlier tests and of the
  // other protocol are in it too, so the text should hold the protocol and a path or query that
  // sets the request apart.
  static bool Logged(const std::string& needle) {
    for (int i = 0; i < 50; ++i) {  // the line is written after the response
      for (const auto& l : LogLines()) {
        if (l.find(needle) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The protocol as the request log writes it, "HTTP/2.0" included. The function shares its name
  // with the enum: Proto() calls it, while Proto::kH1 still finds the type, because a name before
  // :: is looked up among types and namespaces only.
  std::string Proto() const { return GetParam() == Proto::kH1 ? "HTTP/1.1" : "HTTP/2.0"; }

  static std::string* image_;
  static Certs* certs_;
  static Replicator* server_;
};
std::string* ReplicatorApiTest::image_;
Certs* ReplicatorApiTest::certs_;
Replicator* ReplicatorApiTest::server_;

TEST_P(ReplicatorApiTest, ListsOnlyUnmountedDisksAndHonoursBrief) {
  struct Case {
    std::string query;
    bool chunks;
  };
  // Only 1, t, T, TRUE, true and True switch brief on; other spellings, an empty value and 0 leave
  // it off. When the parameter is repeated the first one counts, so brief=0&brief=1 still lists
  // the chunks.
  const Case cases[] = {
      {"", true},
      {"?brief=1", false},
      {"?brief=t", false},
      {"?brief=T", false},
      {"?brief=TRUE", false},
      {"?brief=true", false},
      {"?brief=True", false},
      {"?brief=yes", true},
      {"?brief=tRuE", true},
      {"?brief=2", true},
      {"?brief=", true},
      {"?brief=0&brief=1", true},
      {"?brief=1&brief=0", false},
  };
  for (const auto& c : cases) {
    for (const char* path : {"/api/v1/dev", "/api/v1/dev/"}) {
      Response r = Get(path + c.query);
      ASSERT_EQ(r.status, 200) << path << c.query;
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.body.front(), '[');
      EXPECT_EQ(r.body.back(), ']') << "no line end after the document";
      // The opening quote matters: a brief record still has "total-chunks" and "completed-chunks",
      // which the quoted word does not match.
      EXPECT_EQ(r.body.find("\"chunks\"") != std::string::npos, c.chunks) << c.query;
      EXPECT_NE(r.body.find("\"device-name\": \"sdb\""), std::string::npos);
      // sdc has a mounted partition and is left out by default
      EXPECT_EQ(r.body.find("\"device-name\": \"sdc\""), std::string::npos);
    }
  }
  // The log keeps the query as it was sent, repeated parameter included.
  EXPECT_TRUE(Logged("\"GET /api/v1/dev?brief=1&brief=0 " + Proto() + "\" 200 "));
}

TEST_P(ReplicatorApiTest, InfoIsTheExactIndentedRecord) {
  const std::string expected =
      "{\n"
      "    \"device-path\": \"/dev/sdb\",\n"
      "    \"device-name\": \"sdb\",\n"
      "    \"size\": 5242880,\n"
      "    \"checksum-algorithm\": \"sha256\",\n"
      "    \"chunk-size\": 1048576,\n"
      "    \"logical-sector-size\": 512,\n"
      "    \"physical-sector-size\": 512,\n"
      "    \"alignment-offset\": 0,\n"
      "    \"has-mounted-partitions\": false,\n"
      "    \"checksum-status\": {\n"
      "        \"status\": \"idle\",\n"
      "        \"total-chunks\": 5,\n"
      "        \"completed-chunks\": 5,\n"
      "        \"percentage\": 100\n"
      "    }\n"
      "}";
  // The trailing slash form must give the same bytes.
  for (const char* path : {"/api/v1/dev/sdb?brief=true", "/api/v1/dev/sdb/?brief=1"}) {
    Response r = Get(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, expected) << path;
    EXPECT_EQ(r.headers["content-length"], std::to_string(expected.size()));
  }
  Response full = Get("/api/v1/dev/sdb");
  EXPECT_NE(full.body.find("\"chunks\": [\n        {\n            \"offset\": 0,"),
            std::string::npos)
      << full.body;
}

TEST_P(ReplicatorApiTest, ChunksMatchAnIndependentChecksum) {
  Response r = Get("/api/v1/dev/sdb/chunks");
  ASSERT_EQ(r.status, 200);
  std::string expected = "[";
  for (int c = 0; c < kChunks; ++c) {
    // The separator goes before each record, so the first gets only a line end and the last has no
    // comma after it.
    expected += c ? ",\n" : "\n";
    expected += "    {\n        \"offset\": " + std::to_string(c * kChunk) +
                ",\n        \"length\": " + std::to_string(kChunk) + ",\n        \"checksum\": \"" +
                Sha256Hex(std::string_view(*image_).substr(c * kChunk, kChunk)) + "\"\n    }";
  }
  expected += "\n]";
  EXPECT_EQ(r.body, expected);

  // skipZeros leaves out chunks 1 and 3, which are all zeros
  for (const char* q : {"?skipZeros=true", "/?skipZeros=1"}) {
    // The parameter must work with and without the slash before the query.
    Response s = Get(std::string("/api/v1/dev/sdb/chunks") + q);
    EXPECT_EQ(s.status, 200);
    // The key is part of the search because 1048576 is also the length in each record. The text
    // chunk at 4194304 must remain, which shows that the filter does not drop too much.
    EXPECT_EQ(s.body.find("\"offset\": 1048576"), std::string::npos) << q;
    EXPECT_EQ(s.body.find("\"offset\": 3145728"), std::string::npos) << q;
    EXPECT_NE(s.body.find("\"offset\": 4194304"), std::string::npos) << q;
  }
  // without an earlier state every chunk counts as changed
  Response ch = Get("/api/v1/dev/sdb/chunks/changes");
  EXPECT_EQ(ch.status, 200);
  // The changes list is then the same document as the full chunk list.
  EXPECT_EQ(ch.body, expected);
}

TEST_P(ReplicatorApiTest, RouterDefaults) {
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string body;
  };
  // The bodies tell who answered: "resource not found" without a line end comes from a handler
  // that knows the path but not the disk, "404 page not found" with one from the router. An
  // encoded slash in a disk name does not reach a handler.
  const Case cases[] = {
      {"GET", "/api/v1/dev/nope", 404, "resource not found"},
      {"GET", "/api/v1/dev/nope/chunks", 404, "resource not found"},
      {"GET", "/api/v1/dev/nope/chunks/changes", 404, "resource not found"},
      {"GET", "/device/nope", 404, "resource not found"},
      {"GET", "/api/v1/devices", 404, "404 page not found\n"},
      {"GET", "/device", 404, "404 page not found\n"},
      {"GET", "/device/sdb/extra", 404, "404 page not found\n"},
      {"GET", "/api/v1/dev/sd%2Fb", 404, "404 page not found\n"},
      {"POST", "/api/v1/dev", 405, ""},
      {"POST", "/device/sdb", 405, ""},
  };
  for (const auto& c : cases) {
    Client cl(*certs_, server_->port(), GetParam());
    Response r = c.method == "POST" ? cl.Post(c.path, {}, "") : cl.Get(c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // The API paths refuse HEAD, unlike /device/, which HeadGivesTheSizeWithoutABody covers.
  EXPECT_EQ(Head(*certs_, server_->port(), GetParam(), "/api/v1/dev/sdb").first, 405);
  // A doubled slash is redirected to the cleaned path with the query kept. The client hands back
  // the 301 itself and does not follow it.
  Response moved = Get("/api/v1/dev//sdb?brief=1");
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.headers["location"], "/api/v1/dev/sdb?brief=1");
  // the router's own answers are not logged
  for (const auto& l : LogLines()) {
    EXPECT_EQ(l.find("/api/v1/devices"), std::string::npos) << l;
    EXPECT_EQ(l.find("//sdb"), std::string::npos) << l;
  }
}

TEST_P(ReplicatorApiTest, RawReadsAreTheDiskBytes) {
  const std::string& img = *image_;
  Response whole = Get("/device/sdb");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(img.size()));
  EXPECT_EQ(whole.headers["accept-ranges"], "bytes");
  EXPECT_EQ(whole.headers["content-type"], "application/octet-stream");
  EXPECT_EQ(whole.headers["vary"], "Accept-Encoding");
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(whole.body == img) << "whole disk differs";

  struct Case {
    std::string range;
    long status;
    int64_t first, last;  // the bytes expected, inclusive; first < 0: whole disk
    std::string content_range;
  };
  const int64_t n = static_cast<int64_t>(img.size());
  // A suffix of 100 starts at 5242880 - 100 = 5242780. An end past the disk is cut to 5242879, and
  // a suffix longer than the disk gives all of it, still as 206. The two ranges of the last case
  // add up to 3145728 + 4194304 = 7340032 bytes, more than the disk holds, so the answer is a
  // plain 200.
  const Case cases[] = {
      {"bytes=1048576-2097151", 206, kChunk, 2 * kChunk - 1, "bytes 1048576-2097151/5242880"},
      {"bytes=-100", 206, n - 100, n - 1, "bytes 5242780-5242879/5242880"},
      {"bytes=5242000-9999999", 206, 5242000, n - 1, "bytes 5242000-5242879/5242880"},
      {"bytes=-9999999", 206, 0, n - 1, "bytes 0-5242879/5242880"},
      {"bytes=0-3145727,1048576-5242879", 200, -1, -1, ""},  // more than the disk: ignored
  };
  for (const auto& c : cases) {
    Response r = Get("/device/sdb", {"Range: " + c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.headers["content-range"], c.content_range) << c.range;
    // Range ends are inclusive, hence the + 1: 5242000 to 5242879 is 880 bytes.
    std::string want = c.first < 0 ? img : img.substr(c.first, c.last - c.first + 1);
    EXPECT_TRUE(r.body == want) << c.range << ": " << r.body.size() << " bytes";
  }

  Response beyond = Get("/device/sdb", {"Range: bytes=5242880-"});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */5242880");
  EXPECT_EQ(beyond.body, "invalid range: failed to overlap\n");
  // An unknown unit gets the same status but a shorter message, and is not ignored.
  Response bad = Get("/device/sdb", {"Range: chunks=1"});
  EXPECT_EQ(bad.status, 416);
  EXPECT_EQ(bad.body, "invalid range\n");
  // The validator does not match, so the range is dropped and the whole disk is sent; If-Match
  // with the same value refuses the request instead.
  Response if_range = Get("/device/sdb", {"Range: bytes=0-9", "If-Range: \"x\""});
  EXPECT_EQ(if_range.status, 200);
  EXPECT_EQ(if_range.body.size(), img.size());
  Response if_match = Get("/device/sdb", {"If-Match: \"x\""});
  EXPECT_EQ(if_match.status, 412);

  Response multi = Get("/device/sdb", {"Range: bytes=0-9,100-109"});
  EXPECT_EQ(multi.status, 206);
  std::smatch m;
  std::regex boundary_re("^multipart/byteranges; boundary=([0-9a-f]{60})$");
  std::string ctype = multi.headers["content-type"];
  ASSERT_TRUE(std::regex_match(ctype, m, boundary_re)) << ctype;
  // The boundary cannot be known beforehand, so it is taken from the header and the expected body
  // is built around it.
  std::string b = m[1];
  std::string want = "--" + b +
                     "\r\nContent-Range: bytes 0-9/5242880\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     img.substr(0, 10) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 100-109/5242880\r\nContent-Type: "
                     "application/octet-stream\r\n\r\n" +
                     img.substr(100, 10) + "\r\n--" + b + "--\r\n";
  EXPECT_TRUE(multi.body == want);
  // The length counts the part headers and boundaries as well, not just the 20 bytes of disk data.
  EXPECT_EQ(multi.headers["content-length"], std::to_string(want.size()));
}

TEST_P(ReplicatorApiTest, GzipOnRequestWithTheCompressedSizeLogged) {
  // The path with the trailing slash keeps this request's log line apart from those of the other
  // raw reads.
  Response z = Get("/device/sdb/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(z.status, 200);
  EXPECT_EQ(z.headers["content-encoding"], "gzip");
  // Compressed while being sent, the answer carries no length. The check uses count because
  // indexing could not tell an absent header from an empty one.
  EXPECT_EQ(z.headers.count("content-length"), 0u);
  EXPECT_EQ(z.headers["vary"], "Accept-Encoding");
  EXPECT_TRUE(Gunzip(z.body) == *image_);
  EXPECT_LT(z.body.size(), image_->size());
  EXPECT_TRUE(Logged("\"GET /device/sdb/ " + Proto() + "\" 200 " + std::to_string(z.body.size())))
      << server_->child().Stdout();

  // a small range stays plain; q=0 refuses gzip
  Response small = Get("/device/sdb", {"Accept-Encoding: gzip", "Range: bytes=0-1398"});
  EXPECT_EQ(small.status, 206);
  EXPECT_EQ(small.headers.count("content-encoding"), 0u);
  EXPECT_EQ(small.body, image_->substr(0, 1399));
  // This range is far larger than the one before, to tell the refusal by q=0 apart from the rule
  // for small answers.
  Response refused = Get("/device/sdb", {"Accept-Encoding: gzip;q=0", "Range: bytes=0-99999"});
  EXPECT_EQ(refused.headers.count("content-encoding"), 0u);
  EXPECT_EQ(refused.body.size(), 100000u);
  // a one-chunk range compressed keeps its Content-Range
  Response chunk = Get("/device/sdb", {"Accept-Encoding: gzip", "Range: bytes=4194304-5242879"});
  EXPECT_EQ(chunk.status, 206);
  // Content-Range counts disk bytes, not compressed ones, so it is the same as for a plain answer.
  EXPECT_EQ(chunk.headers["content-range"], "bytes 4194304-5242879/5242880");
  EXPECT_EQ(chunk.headers["content-encoding"], "gzip");
  // Chunk 4 is the last one, so substr without a length ends exactly where the range does.
  EXPECT_TRUE(Gunzip(chunk.body) == image_->substr(4 * kChunk));
}

// Adaptive compression as a real HTTP client sees it: curl --compressed
// asks for each chunk with the header, gets the random ones plain (with
// their length) and the zeros and the text as gzip, and decodes every one
// to the disk's bytes; the gzip answers are one standard member each.
TEST_P(ReplicatorApiTest, AdaptiveCompressionThroughCurl) {
  const std::string& img = *image_;
  e2e::TempDir dir;
  // Must match what MixedContent writes: random bytes in chunks 0 and 2, zeros in 1 and 3, text in
  // 4.
  const bool random[kChunks] = {true, false, true, false, false};
  for (int c = 0; c < kChunks; ++c) {
    SCOPED_TRACE("chunk " + std::to_string(c));
    // The end is inclusive: chunk 1 is "1048576-2097151".
    const std::string range =
        std::to_string(c * kChunk) + "-" + std::to_string((c + 1) * kChunk - 1);
    // --fail turns an HTTP error into a non-zero exit status. With --compressed the body file
    // holds decoded bytes, while the header file still shows what the server sent.
    auto r = e2e::RunProgram(
        "/usr/bin/curl", {"-sS",
                          "--fail",
                          "--max-time",
                          "20",
                          GetParam() == Proto::kH1 ? "--http1.1" : "--http2",
                          "--compressed",
                          "-H",
                          "X-Vantor-Compression: adaptive",
                          "-r",
                          range,
                          "--cacert",
                          *certs_ / "ca-cert.pem",
                          "--cert",
                          *certs_ / "client-cert.pem",
                          "--key",
                          *certs_ / "client-key.pem",
                          "-D",
                          dir / "headers",
                          "-o",
                          dir / "body",
                          "--resolve",
                          "localhost:" + std::to_string(server_->port()) + ":127.0.0.1",
                          "https://localhost:" + std::to_string(server_->port()) + "/device/sdb"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string headers = ReadWhole(dir / "headers");
    std::transform(headers.begin(), headers.end(), headers.begin(), ::tolower);
    EXPECT_NE(headers.find("content-range: bytes " + range + "/5242880\r\n"), std::string::npos)
        << headers;
    if (random[c]) {
      EXPECT_EQ(headers.find("content-encoding"), std::string::npos) << headers;
      EXPECT_NE(headers.find("content-length: 1048576\r\n"), std::string::npos) << headers;
    } else {
      EXPECT_NE(headers.find("content-encoding: gzip\r\n"), std::string::npos) << headers;
    }
    EXPECT_TRUE(ReadWhole(dir / "body") == img.substr(c * kChunk, kChunk));

    // The same request through the test's client, which leaves the body compressed, so its size on
    // the wire and its gzip framing can be checked.
    Response raw = Get("/device/sdb", {"Accept-Encoding: gzip", "X-Vantor-Compression: adaptive",
                                       "Range: bytes=" + range});
    EXPECT_EQ(raw.status, 206);
    if (!random[c]) {
      // A twentieth of a chunk is 52428 bytes; zeros and repeated text must shrink below that.
      EXPECT_LT(raw.body.size(), static_cast<size_t>(kChunk) / 20);
      EXPECT_TRUE(Gunzip(raw.body) == img.substr(c * kChunk, kChunk));
    }
  }
}

TEST_P(ReplicatorApiTest, HeadGivesTheSizeWithoutABody) {
  auto [status, headers] = Head(*certs_, server_->port(), GetParam(), "/device/sdb");
  EXPECT_EQ(status, 200);
  EXPECT_NE(headers.find("content-length: 5242880\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("accept-ranges: bytes\r\n"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("content-encoding"), std::string::npos) << headers;
  // The log counts the body bytes sent, so a HEAD is logged with 0 even though its Content-Length
  // is 5242880.
  EXPECT_TRUE(Logged("\"HEAD /device/sdb " + Proto() + "\" 200 0"));
}

// The lambda names the two rounds, so a failure shows its protocol instead of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, ReplicatorApiTest, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) {
                           return info.param == Proto::kH1 ? "HTTP1" : "HTTP2";
                         });

// A run with a state file saved from an earlier one reports only the chunks
// whose bytes changed since.
TEST(ReplicatorStateTest, ChangesAfterARestartWithTheSavedList) {
  Certs certs;
  std::string img = MixedContent();
  WriteDevice("/dev/sdb", img, 0);
  e2e::TempDir dir;
  std::string state_path = dir / "state.json";
  {
    // The inner block ends the first server before the disk is changed, so its list describes the
    // old content only.
    Replicator first(certs, {});
    ASSERT_TRUE(first.Ready());
    Client c(certs, first.port(), Proto::kH2);
    ASSERT_TRUE(WaitChecksummed(c, "sdb"));
    // The full list, not the brief one: the chunk checksums in it are what the second run compares
    // with.
    Response list = c.Get("/api/v1/dev");
    ASSERT_EQ(list.status, 200);
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // second server reads it.
    std::ofstream(state_path) << list.body;
  }
  // change bytes in chunks 2 and 3 through the device node
  WriteDevice("/dev/sdb", std::string(4096, 'x'), 2 * kChunk + 8192);
  // Byte 4194303 is the last one of chunk 3, which held zeros. A single changed byte at the edge
  // must mark chunk 3 and leave chunk 4 out of the list.
  WriteDevice("/dev/sdb", std::string(1, '\1'), 4 * kChunk - 1);

  Replicator second(certs, {"-state-file", state_path});
  ASSERT_TRUE(second.Ready()) << second.child().Stderr();
  Client c(certs, second.port(), Proto::kH1);
  ASSERT_TRUE(WaitChecksummed(c, "sdb"));
  Response ch = c.Get("/api/v1/dev/sdb/chunks/changes");
  EXPECT_EQ(ch.status, 200);
  // Read back from the device, so the expected checksums cover what is really on the disk after
  // both writes.
  std::string want_img = ReadWhole("/dev/sdb").substr(0, kChunks * kChunk);
  std::string expected =
      "[\n    {\n        \"offset\": 2097152,\n        \"length\": 1048576,\n"
      "        \"checksum\": \"" +
      Sha256Hex(std::string_view(want_img).substr(2 * kChunk, kChunk)) +
      "\"\n    },\n    {\n        \"offset\": 3145728,\n        \"length\": "
      "1048576,\n        \"checksum\": \"" +
      Sha256Hex(std::string_view(want_img).substr(3 * kChunk, kChunk)) + "\"\n    }\n]";
  EXPECT_EQ(ch.body, expected);
  // Puts the original content back, so the edits do not outlast this test.
  WriteDevice("/dev/sdb", img, 0);
}

// ignore-mounted-disks=false lists the disk with a mounted partition; a
// disk whose node vanished after registration answers raw reads with 500.
TEST(ReplicatorMountedTest, MountedDisksOnlyWhenAskedAndVanishedNodes) {
  Certs certs;
  Replicator server(certs, {"-ignore-mounted-disks=false"});
  ASSERT_TRUE(server.Ready()) << server.child().Stderr();
  Client c(certs, server.port(), Proto::kH2);
  Response list = c.Get("/api/v1/dev?brief=1");
  EXPECT_NE(list.body.find("\"device-name\": \"sdc\""), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("\"has-mounted-partitions\": true"), std::string::npos);
  // Removes only the node under /dev, and only once the server is ready; the server still knows
  // sdd, so the request gets past the 404 for unknown disks and fails on opening the device.
  ASSERT_EQ(unlink("/dev/sdd"), 0);
  Response gone = c.Get("/device/sdd");
  EXPECT_EQ(gone.status, 500);
  EXPECT_EQ(gone.body, "");
  bool logged = false;
  // The error goes to standard error, not to the request log, and may arrive after the response,
  // so it is polled for about one second.
  for (int i = 0; i < 50 && !logged; ++i) {
    logged = server.child().Stderr().find("/dev/sdd") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(logged) << server.child().Stderr();
}

}  // namespace
