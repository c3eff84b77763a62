// Checksummed writes end to end: the real writer in the disk lab, libcurl and
// the curl program over HTTP/1.1 and HTTP/2, bodies checked against
// "X-Checksum-Sha256" or "X-Checksum-Xxhash" before they reach the disk.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/writer_client.h"
#include "vantor-writer/storage/testing.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

namespace t = ::writer::storage::testing;
// The span of sdb that is read back whole after a request. Every row of the table below lands
// inside it: the last one starts at 7340032 and writes 200,000 bytes, ending at 7540032 of
// 8388608.
constexpr size_t kDisk = 8 << 20;
constexpr size_t kBound = 64 << 20;  // the most a checksummed write may decode to

std::string Sha(const std::string& data) { return "X-Checksum-Sha256: " + t::Sha256Hex(data); }
std::string Xxh(const std::string& data) { return "X-Checksum-Xxhash: " + t::Xxh64(data); }

class WriterVerify : public WriterSuite<WriterVerify> {};

// Keeps a copy of the disk's first 8 MiB in memory and changes it only for writes that should
// succeed. After each row's request the whole span is compared with the copy, so a refused write
// that changed any byte of it shows, as does an accepted one that strayed from its offset.
TEST_P(WriterVerify, WritesOnlyWhatMatches) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sdb/acquire", {Tok("v")}).status, 200);
  std::string image = DeviceBytes("/dev/sdb", kDisk);
  ASSERT_EQ(image.size(), kDisk);
  // The seed depends on the protocol, so the two runs use different data. With the same data,
  // bytes left on a disk by one run could hide a write that did nothing in the other.
  const int seed = 60 + static_cast<int>(GetParam());
  const std::string a = t::MixedData(900'000, seed), b = t::MixedData(200'000, seed + 1);
  const std::string hex = t::Sha256Hex(a);
  std::string upper = hex;
  // toupper is undefined for negative char values, hence the cast to unsigned char. The result
  // names the same hash as hex, so the row that uses it is refused for its spelling alone.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string mismatch = "checksum mismatch";
  const std::string sha_bad = "invalid X-Checksum-Sha256 header: want 64 lower-case hex digits";
  const std::string xxh_bad =
      "invalid X-Checksum-Xxhash header: want an unsigned decimal 64-bit number";
  // Rows run in order against one disk, and their ranges may overlap. The gzip members row covers
  // 2097152 up to 3197152, and the next row, from 3000001 to 3200001, overwrites its tail. Moving
  // a row needs no change to expected disk contents, since the copy is edited in the same order.
  // In rows with another status than 200, written stays empty and is not looked at.
  struct {
    const char* what;
    std::string offset;
    std::string encoding;
    std::string body;
    std::vector<std::string> headers;
    std::string written;  // lands at offset on success
    long status;
    std::string resp;
  } cases[] = {
      {"sha256, plain", "0", "", a, {Sha(a)}, a, 200, ""},
      {"sha256, gzip", "1048576", "gzip", t::Gzip(a), {Sha(a)}, a, 200, ""},
      {"sha256, gzip members",
       "2097152",
       "gzip",
       t::Gzip(b) + t::Gzip(a),
       {Sha(b + a)},
       b + a,
       200,
       ""},
      {"xxhash, plain", "3000001", "", b, {Xxh(b)}, b, 200, ""},
      {"xxhash, zlib", "4194304", "zlib", t::Zlib(a), {Xxh(a)}, a, 200, ""},
      {"xxhash, deflate", "5242880", "deflate", t::Deflate(b), {Xxh(b)}, b, 200, ""},
      {"lower-case header name",
       "6291456",
       "",
       b,
       {"x-checksum-sha256: " + t::Sha256Hex(b)},
       b,
       200,
       ""},
      {"first value counts", "7340032", "", b, {Xxh(b), Xxh(a)}, b, 200, ""},
      {"sha256 mismatch", "0", "", b, {Sha(a)}, "", 400, mismatch},
      {"sha256 mismatch, gzip", "0", "gzip", t::Gzip(b), {Sha(a)}, "", 400, mismatch},
      {"checksum of the gzip bytes", "0", "gzip", t::Gzip(b), {Sha(t::Gzip(b))}, "", 400, mismatch},
      {"xxhash mismatch", "0", "deflate", t::Deflate(a), {Xxh(a + "!")}, "", 400, mismatch},
      {"upper-case hex", "0", "", a, {"X-Checksum-Sha256: " + upper}, "", 400, sha_bad},
      {"63 hex digits", "0", "", a, {"X-Checksum-Sha256: " + hex.substr(1)}, "", 400, sha_bad},
      {"65 hex digits", "0", "", a, {"X-Checksum-Sha256: " + hex + "0"}, "", 400, sha_bad},
      {"xxhash with a sign", "0", "", a, {"X-Checksum-Xxhash: +1"}, "", 400, xxh_bad},
      {"xxhash with a leading zero", "0", "", a, {"X-Checksum-Xxhash: 01"}, "", 400, xxh_bad},
      {"xxhash out of range",
       "0",
       "",
       a,
       {"X-Checksum-Xxhash: 18446744073709551616"},
       "",
       400,
       xxh_bad},
      {"xxhash in hex", "0", "", a, {"X-Checksum-Xxhash: 0x1f"}, "", 400, xxh_bad},
      {"both headers",
       "0",
       "",
       a,
       {Sha(a), Xxh(a)},
       "",
       400,
       "only one of X-Checksum-Sha256 and X-Checksum-Xxhash may be given"},
      // The checks every write passes come first.
      {"bad offset first",
       "x",
       "",
       a,
       {"X-Checksum-Sha256: nope"},
       "",
       400,
       "X-Write-Offset must be int: \"strconv.ParseInt: parsing \\\"x\\\": invalid syntax\""},
      {"bad gzip, matching sum",
       "0",
       "gzip",
       t::Gzip(b).substr(0, 5000),
       {Sha(b)},
       "",
       500,
       "server encountered an error: unexpected EOF"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> h = {Tok("v")};
    h.push_back("X-Write-Offset: " + k.offset);
    if (!k.encoding.empty()) h.push_back("Content-Encoding: " + k.encoding);
    h.insert(h.end(), k.headers.begin(), k.headers.end());
    Response r = c.Post("/api/v1/dev/sdb", h, k.body);
    ExpectResponse(r, k.status, k.resp, k.what);
    // The status test also keeps std::stoull away from the offset "x", on which it would throw.
    // Replacing exactly written.size() bytes leaves the copy's length at kDisk.
    if (k.status == 200) image.replace(std::stoull(k.offset), k.written.size(), k.written);
    // Comparing inside EXPECT_TRUE keeps a failure from printing two 8 MiB strings, which
    // EXPECT_EQ would do.
    EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == image) << k.what;
  }
  // A header on a disk held by another token: the token's answer.
  Response other = c.Post("/api/v1/dev/sdb", {Tok("w"), "X-Checksum-Xxhash: -1"}, "zz");
  // The header value is malformed as well, so this answer shows that the token is checked before
  // the checksum header.
  ExpectResponse(other, 400, "\"disk already acquired by other client\"", "other token");

  // A chunked upload (no length) of a gzip body, in pieces.
  const std::string big = t::MixedData(3 << 20, seed + 2);
  for (bool match : {true, false}) {
    const std::string gbig = t::Gzip(big);
    size_t pos = 0;
    // For the mismatch, the sum is taken over the data without its first byte: a well-formed
    // header that belongs to other data.
    Response r = c.PostFrom(
        "/api/v1/dev/sdb", {Tok("v"), "Content-Encoding: gzip", Sha(match ? big : big.substr(1))},
        [&](char* buf, size_t max) {
          // Hands out at most 50,000 bytes a call. When pos reaches the end, the minimum is 0, and
          // returning 0 ends the body. The braces make the constant a size_t, because std::min
          // over a list needs a single type.
          size_t n = std::min({max, gbig.size() - pos, size_t{50000}});
          std::copy_n(gbig.data() + pos, n, buf);
          pos += n;
          return n;
        },
        -1);
    ExpectResponse(r, match ? 200 : 400, match ? "" : mismatch,
                   match ? "chunked, matching" : "chunked, mismatching");
    // This covers the first 3 MiB, so it replaces what the earlier rows wrote there.
    if (match) image.replace(0, big.size(), big);
    EXPECT_TRUE(DeviceBytes("/dev/sdb", kDisk) == image) << match;
  }
  EXPECT_EQ(c.Get("/api/v1/dev/sdb/release", {Tok("v")}).status, 200);
}

// The curl program with a real gzip stream and sha256sum, as an operator
// would send a checked chunk.
TEST_P(WriterVerify, CurlWithGzipAndSha256sum) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("sh")}).status, 200);
  TempDir dir;
  const std::string chunk = t::MixedData(1'500'000, 70 + static_cast<int>(GetParam()));
  const std::string file = dir / "chunk.bin";
  { std::ofstream(file, std::ios::binary) << chunk; }
  // The write covers 1048576 to 2548576, so 4 MiB includes untouched bytes on both sides of it.
  const std::string before = DeviceBytes("/dev/sdc", 4 << 20);
  const std::string curl = CurlCommand(*certs_, writer_->port(), GetParam());
  // Always uploads chunk.bin, but with the checksum of the file sum_of. Returns the response body,
  // a space and the status, so an empty successful answer reads " 200".
  auto send = [&](const std::string& sum_of) {
    // cut keeps the 64 hex digits and drops the file name that sha256sum prints after them.
    // --data-binary sends the gzip bytes unaltered, where plain --data would strip newlines. The
    // shell's exit status is that of curl, the last command of the pipeline, and it is expected to
    // be 0 for a refused write too; only the printed status tells the two apart.
    Child sh("/bin/sh",
             {"-c", "sum=$(sha256sum " + sum_of + " | cut -c1-64) && gzip -c " + file + " | " +
                        curl + "/api/v1/dev/sdc -H '" + Tok("sh") +
                        "' -H 'X-Write-Offset: 1048576' -H 'Content-Encoding: gzip'"
                        " -H \"X-Checksum-Sha256: $sum\" --data-binary @- -w ' %{http_code}'"});
    EXPECT_EQ(sh.Wait(60s), 0) << sh.Stderr();
    return sh.Stdout();
  };
  { std::ofstream(dir / "other.bin", std::ios::binary) << chunk << "x"; }
  // The refused upload goes first, while the disk still holds the bytes in before. other.bin is
  // the chunk plus one byte, so its sum is valid but does not match.
  EXPECT_EQ(send(dir / "other.bin"), "checksum mismatch 400");
  EXPECT_TRUE(DeviceBytes("/dev/sdc", 4 << 20) == before);
  EXPECT_EQ(send(file), " 200");
  std::string want = before;
  want.replace(1 << 20, chunk.size(), chunk);
  EXPECT_TRUE(DeviceBytes("/dev/sdc", 4 << 20) == want);
  EXPECT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("sh")}).status, 200);
}

// The 64 MiB bound at its real size: gzip bodies of one repeated byte are
// small on the wire.
TEST_P(WriterVerify, SixtyFourMiBAtMost) {
  Client c = NewClient();
  ASSERT_EQ(c.Get("/api/v1/dev/sde/acquire", {Tok("big")}).status, 200);
  const bool h1 = GetParam() == Proto::kH1;
  {
    // Lives in its own block so that these 64 MiB are freed before the larger strings below are
    // built. The fill letter differs by protocol, so neither run can pass on the other's
    // leftovers.
    const std::string at_bound(kBound, h1 ? 'h' : 'H');
    Response r = c.Post("/api/v1/dev/sde", {Tok("big"), "Content-Encoding: gzip", Xxh(at_bound)},
                        t::Gzip(at_bound));
    ExpectResponse(r, 200, "", "exactly 64 MiB");
    EXPECT_TRUE(DeviceBytes("/dev/sde", kBound) == at_bound);
  }
  // One byte more than the bound, so that a write of the whole oversized body would be noticed up
  // to its last byte.
  const std::string before = DeviceBytes("/dev/sde", kBound + 1);
  // Another letter than at_bound used, so even a partly written body would differ from what the
  // disk holds now.
  const std::string over(kBound + 1, h1 ? 'o' : 'O');
  const std::string too_large = "request body too large for a checksummed write (64 MiB at most)";
  for (const char* enc : {"gzip", "deflate"}) {
    const std::string body = std::string(enc) == "gzip" ? t::Gzip(over) : t::Deflate(over);
    // The sum is correct for the decoded data, which leaves the size as the reason for refusal.
    // The body itself is far smaller than 64 MiB, so the limit has to count decoded bytes.
    Response r = c.Post("/api/v1/dev/sde",
                        {Tok("big"), std::string("Content-Encoding: ") + enc, Sha(over)}, body);
    ExpectResponse(r, 413, too_large, std::string("64 MiB + 1, ") + enc);
    EXPECT_TRUE(DeviceBytes("/dev/sde", kBound + 1) == before)
        << enc << ": part of a refused write was written";
  }
  // Without a checksum the same body streams to the disk as before.
  Response r = c.Post("/api/v1/dev/sde", {Tok("big"), "Content-Encoding: gzip"}, t::Gzip(over));
  ExpectResponse(r, 200, "", "64 MiB + 1 without a checksum");
  EXPECT_TRUE(DeviceBytes("/dev/sde", kBound + 1) == over);
  EXPECT_EQ(c.Get("/api/v1/dev/sde/release", {Tok("big")}).status, 200);
}

// The lambda gives the instances readable names ending in h1 and h2 instead of an index.
INSTANTIATE_TEST_SUITE_P(Protocols, WriterVerify, ::testing::Values(Proto::kH1, Proto::kH2),
                         [](const auto& info) { return info.param == Proto::kH1 ? "h1" : "h2"; });

}  // namespace
}  // namespace e2e
