/*
 * Runs ServeContent against content in memory and a recorded response, and compares status,
 * headers and body. StringContent counts its seeks and reads and can fail either, which lets the
 * tests check error paths and how much was read. Each case builds its own content, request and
 * recorder, because positions, counters and recorded output would otherwise carry over. The last
 * tests use a real file descriptor and wrap the handler in Gzip.
 */
#include "platform/http/servecontent.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/http/gzip.h"
#include "platform/http/testing/recorder.h"

namespace platform::http {
namespace {

using testing::RequestBuilder;
using testing::ResponseRecorder;

// Content in memory, with a switch to fail the n-th Seek and a count of the
// bytes read (to show nothing beyond a range is read).
class StringContent final : public ReadSeeker {
 public:
  explicit StringContent(std::string s) : s_(std::move(s)) {}
  ReadResult Read(char* buf, size_t len) override {
    // Checked before reading, so the read that reaches the limit still succeeds in full and the
    // next one fails. The default of -1 turns this off.
    if (fail_reads_after >= 0 && bytes_read >= fail_reads_after) {
      return {0, false, platform::Error::New("read /dev/sdx: input/output error")};
    }
    // Seek allows a position past the end, where the subtraction would wrap, so that case is
    // settled first as zero bytes.
    size_t n = pos_ >= s_.size() ? 0 : std::min(len, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    bytes_read += static_cast<long long>(n);
    return {n, n == 0, {}};
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    // Failed calls are counted too, and they leave the position where it was. The count is at
    // least 1 here, so a fail_seek of 0 never matches.
    if (++seeks == fail_seek) return platform::Error::New("seek /dev/sdx: invalid argument");
    int64_t base = whence == SEEK_SET   ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                        : static_cast<int64_t>(s_.size());
    // Only a position before the start is refused; one past the end is accepted, as lseek(2) does
    // for a regular file.
    if (base + off < 0) return platform::Error::New("seek: invalid argument");
    pos_ = static_cast<size_t>(base + off);
    return static_cast<int64_t>(pos_);
  }
  int seeks = 0;
  int fail_seek = 0;  // 1-based index of the Seek to fail; 0 for none
  long long bytes_read = 0;
  long long fail_reads_after = -1;

 private:
  std::string s_;
  size_t pos_ = 0;
};

// The byte at offset i is the digit i % 10, so expected bodies can be worked out by eye: offsets
// 95 to 99 read "56789".
std::string Digits(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + i % 10));
  return s;
}

// One request and what must come back. The body is compared exactly, but only the headers listed
// in want_headers are checked, so an empty list says nothing about them.
struct ServeCase {
  const char* name;
  const char* method;
  std::vector<std::pair<const char*, const char*>> headers;
  int code;
  std::string body;
  std::vector<std::pair<const char*, const char*>> want_headers;  // "" means absent
};

TEST(ServeContent, SingleRangesPreconditionsAndErrors) {
  // With 100 bytes the last valid offset is 99, which is why "bytes=100-" fails to overlap while
  // "bytes=90-1000" is cut to 90-99.
  const std::string content = Digits(100);
  const char* kText = "text/plain; charset=utf-8";
  // No case sets an Etag, so a listed tag can never match: If-Match with tags fails and
  // If-None-Match with tags passes. In the case of ranges ignored together, 0-59 and 40-99 are 60
  // bytes each, and their sum of 120 exceeds 100, so the whole content is sent.
  const ServeCase cases[] = {
      {"whole",
       "GET",
       {},
       200,
       content,
       {{"Content-Length", "100"},
        {"Accept-Ranges", "bytes"},
        {"Content-Type", kText},
        {"Content-Range", ""},
        {"Last-Modified", ""},
        {"Etag", ""}}},
      {"head",
       "HEAD",
       {},
       200,
       "",
       {{"Content-Length", "100"}, {"Accept-Ranges", "bytes"}, {"Content-Type", kText}}},
      {"head of a range",
       "HEAD",
       {{"Range", "bytes=10-19"}},
       206,
       "",
       {{"Content-Length", "10"}, {"Content-Range", "bytes 10-19/100"}}},
      {"one range",
       "GET",
       {{"Range", "bytes=10-19"}},
       206,
       content.substr(10, 10),
       {{"Content-Length", "10"},
        {"Content-Range", "bytes 10-19/100"},
        {"Accept-Ranges", "bytes"}}},
      {"open range",
       "GET",
       {{"Range", "bytes=95-"}},
       206,
       content.substr(95),
       {{"Content-Length", "5"}, {"Content-Range", "bytes 95-99/100"}}},
      {"suffix",
       "GET",
       {{"Range", "bytes=-3"}},
       206,
       content.substr(97),
       {{"Content-Range", "bytes 97-99/100"}}},
      {"suffix beyond the size is the whole",
       "GET",
       {{"Range", "bytes=-500"}},
       206,
       content,
       {{"Content-Length", "100"}, {"Content-Range", "bytes 0-99/100"}}},
      {"end past the size",
       "GET",
       {{"Range", "bytes=90-1000"}},
       206,
       content.substr(90),
       {{"Content-Range", "bytes 90-99/100"}}},
      {"start at the size",
       "GET",
       {{"Range", "bytes=100-"}},
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */100"},
        {"Content-Type", kText},
        {"X-Content-Type-Options", "nosniff"},
        {"Accept-Ranges", ""},
        {"Content-Length", ""}}},
      {"malformed",
       "GET",
       {{"Range", "bytes=5-1"}},
       416,
       "invalid range\n",
       {{"Content-Range", ""}, {"Accept-Ranges", ""}}},
      {"wrong unit", "GET", {{"Range", "lines=1-2"}}, 416, "invalid range\n", {}},
      {"ranges past the size together are ignored",
       "GET",
       {{"Range", "bytes=0-59,40-99"}},
       200,
       content,
       {{"Content-Length", "100"}, {"Content-Range", ""}}},
      {"empty range list", "GET", {{"Range", "bytes="}}, 200, content, {}},
      {"if-range cancels the range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       200,
       content,
       {}},
      {"if-range date cancels the range",
       "GET",
       {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       200,
       content,
       {}},
      {"if-range ignored for other methods",
       "POST",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}},
       206,
       "01",
       {}},
      {"if-match with tags fails",
       "GET",
       {{"If-Match", "\"abc\", W/\"d\""}},
       412,
       "",
       {{"Content-Type", ""}, {"Content-Length", ""}, {"Accept-Ranges", ""}}},
      {"if-match malformed fails", "GET", {{"If-Match", "abc"}}, 412, "", {}},
      {"if-match star passes", "GET", {{"If-Match", "*"}}, 200, content, {}},
      {"if-match star after a tag passes", "GET", {{"If-Match", "\"x\", *"}}, 200, content, {}},
      {"if-none-match star",
       "GET",
       {{"If-None-Match", "*"}},
       304,
       "",
       {{"Content-Type", ""}, {"Content-Length", ""}}},
      {"if-none-match star on head", "HEAD", {{"If-None-Match", "*"}}, 304, "", {}},
      {"if-none-match star on post", "POST", {{"If-None-Match", "*"}}, 412, "", {}},
      {"if-none-match tags pass", "GET", {{"If-None-Match", "\"a\", W/\"b\""}}, 200, content, {}},
      {"if-none-match malformed passes", "GET", {{"If-None-Match", "nonsense"}}, 200, content, {}},
      {"dates have no effect",
       "GET",
       {{"If-Modified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"},
        {"If-Unmodified-Since", "Mon, 02 Jan 2006 15:04:05 GMT"}},
       200,
       content,
       {}},
      {"if-match failure beats a bad range",
       "GET",
       {{"If-Match", "\"a\""}, {"Range", "bytes=x"}},
       412,
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringContent sc(content);
    RequestBuilder req(c.method, "/device/sdx");
    for (const auto& [k, v] : c.headers) req.Header(k, v);
    ResponseRecorder rec;
    // The name has no extension, so the type comes from sniffing the digits, and each case that
    // passes its preconditions also goes through the rewind.
    ServeContent(rec, req, "/dev/sdx", sc);
    EXPECT_EQ(rec.code, c.code);
    EXPECT_EQ(rec.body, c.body);
    for (const auto& [k, v] : c.want_headers) {
      // An empty expected value means the header must not have been sent at all, which is stricter
      // than comparing with an empty string.
      if (*v) {
        EXPECT_EQ(rec.Sent(k), v) << k;
      } else {
        EXPECT_FALSE(rec.SentHas(k)) << k;
      }
    }
  }
}

// Checks the conditions against an Etag that the handler set before calling ServeContent, with a
// strong tag on the response.
TEST(ServeContent, EtagSetByTheCallerIsHonoured) {
  const struct {
    const char* header;
    const char* value;
    int code;
  } cases[] = {
      {"If-Match", "\"v1\"", 200},
      {"If-Match", "W/\"v1\"", 412},  // a weak tag never matches strongly
      {"If-None-Match", "W/\"v1\"", 304},
      {"If-Range", "\"v1\"", 206},
      {"If-Range", "\"v2\"", 200},
  };
  for (const auto& c : cases) {
    StringContent sc(Digits(10));
    RequestBuilder req("GET", "/f");
    // The Range goes with every case, so the status also shows whether the range survived: 206 if
    // it did, 200 if If-Range cancelled it.
    req.Header(c.header, c.value).Header("Range", "bytes=0-0");
    ResponseRecorder rec;
    rec.header().Set("Etag", "\"v1\"");
    ServeContent(rec, req, "f", sc);
    // The table's 200 for a passing If-Match means only that the condition held; the range then
    // makes it 206. The 200 for If-Range with "v2" stands as it is, because there the range was
    // dropped.
    EXPECT_EQ(rec.code, c.code == 200 && std::string(c.header) == "If-Match" ? 206 : c.code)
        << c.header << ": " << c.value;
  }
}

// The three ranges are 10, 2 and 1 bytes, 13 in all, so they stay below the size and are not
// ignored. The parts must come back in the order asked for, not sorted by offset.
TEST(ServeContent, MultipleRangesStreamAMultipartDocument) {
  const std::string content = Digits(100);
  StringContent sc(content);
  RequestBuilder req("GET", "/device/sdx");
  req.Header("Range", "bytes=90-,0-1, 5-5");
  ResponseRecorder rec;
  ServeContent(rec, req, "/dev/sdx", sc);
  ASSERT_EQ(rec.code, 206);
  std::string ct = rec.Sent("Content-Type");
  std::smatch m;
  // The boundary is random, so it is taken from the header and then used to build the expected
  // body. The pattern also fixes its form as 60 lowercase hex digits.
  ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")))
      << ct;
  const std::string b = m[1];
  const std::string want = "--" + b + "\r\n" +
                           "Content-Range: bytes 90-99/100\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
                           content.substr(90) + "\r\n--" + b + "\r\n" +
                           "Content-Range: bytes 0-1/100\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n01" +
                           "\r\n--" + b + "\r\n" +
                           "Content-Range: bytes 5-5/100\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n5" +
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(rec.body, want);
  // The length is computed before anything is streamed, so this compares that sum with the bytes
  // really written.
  EXPECT_EQ(rec.Sent("Content-Length"), std::to_string(want.size()));
  EXPECT_FALSE(rec.SentHas("Content-Range"));
  EXPECT_EQ(rec.Sent("Accept-Ranges"), "bytes");

  // HEAD: the same headers with a fresh boundary, and no body.
  StringContent sc2(content);
  RequestBuilder head("HEAD", "/device/sdx");
  head.Header("Range", "bytes=90-,0-1, 5-5");
  ResponseRecorder rec2;
  ServeContent(rec2, head, "/dev/sdx", sc2);
  // The boundary differs, but its length does not, so the HEAD answer announces the same
  // Content-Length as the GET.
  EXPECT_EQ(rec2.Sent("Content-Length"), std::to_string(want.size()));
  EXPECT_NE(rec2.Sent("Content-Type"), ct);
  EXPECT_EQ(rec2.body, "");
}

// Covers the order in which a type is chosen: the caller's header, then the extension, then the
// bytes.
TEST(ServeContent, ContentTypeByExtensionSniffOrCaller) {
  struct Case {
    const char* name;
    std::string data;
    const char* preset;  // nullptr: none; "" : present with no value
    const char* want;
  };
  // "/srv/x.JSON" needs the case folding, and its data would not sniff as JSON. "/srv.d/x" has a
  // dot only in its directory and must fall through to sniffing. The 600 zero bytes are longer
  // than the 512 that are sniffed, so the body check also covers content that sniffing saw only in
  // part.
  const Case cases[] = {
      {"/dev/sda", std::string(600, '\0'), nullptr, "application/octet-stream"},
      {"/dev/sda", "hello", nullptr, "text/plain; charset=utf-8"},
      {"/srv/x.JSON", "\x01\x02", nullptr, "application/json"},
      {"/srv/x.js", "", nullptr, "text/javascript; charset=utf-8"},
      {"/srv.d/x", "%PDF-1.7", nullptr, "application/pdf"},
      {"/srv/x.unknownext", "<html>", nullptr, "text/html; charset=utf-8"},
      {"/dev/sda", "hello", "application/x-custom", "application/x-custom"},
  };
  for (const auto& c : cases) {
    StringContent sc(c.data);
    RequestBuilder req("GET", "/x");
    ResponseRecorder rec;
    if (c.preset) rec.header().Set("Content-Type", c.preset);
    ServeContent(rec, req, c.name, sc);
    EXPECT_EQ(rec.Sent("Content-Type"), c.want) << c.name;
    EXPECT_EQ(rec.body, c.data) << c.name << ": the sniffed bytes are sent too";
  }
  // A key with no value turns sniffing off.
  StringContent sc("hello");
  RequestBuilder req("GET", "/x");
  ResponseRecorder rec;
  // The key exists but holds no value, unlike a preset of "", which would store an empty one.
  rec.header().SetEmpty("Content-Type");
  ServeContent(rec, req, "/dev/sda", sc);
  EXPECT_TRUE(rec.SentHas("Content-Type"));
  EXPECT_EQ(rec.Sent("Content-Type"), "");
  // Five bytes are the body copy alone; sniffing would have read them once more and made it ten.
  EXPECT_EQ(sc.bytes_read, 5) << "no sniffing read";
}

// "bytes=0-10" cannot overlap content of size 0. Non-empty content would get a 416 for such a
// failure, but here the answer is a plain 200 of length 0.
TEST(ServeContent, EmptyContentIgnoresTheOverlapError) {
  StringContent sc("");
  RequestBuilder req("GET", "/x");
  req.Header("Range", "bytes=0-10");
  ResponseRecorder rec;
  ServeContent(rec, req, "/dev/empty", sc);
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.Sent("Content-Length"), "0");
  EXPECT_FALSE(rec.SentHas("Content-Range"));
}

// Each case fails one seek by its number, so the table depends on the order of seeks in
// ServeContent. The name must have no extension: with a known one there is no sniffing and no
// rewind, and every later seek would move up by one.
TEST(ServeContent, SeekFailures) {
  const struct {
    int fail_seek;
    const char* range;
    int code;
    const char* body;
  } cases[] = {
      {1, "", 500, "seeker can't seek\n"},                         // rewind after sniffing
      {2, "", 500, "seeker can't seek\n"},                         // to the end for the size
      {3, "", 500, "seeker can't seek\n"},                         // back to the start
      {4, "bytes=1-2", 416, "seek /dev/sdx: invalid argument\n"},  // to the range
  };
  for (const auto& c : cases) {
    StringContent sc(Digits(10));
    sc.fail_seek = c.fail_seek;
    RequestBuilder req("GET", "/x");
    // An empty range in the table means that no Range header is sent, so the fourth seek happens
    // only in the last case.
    if (*c.range) req.Header("Range", c.range);
    ResponseRecorder rec;
    ServeContent(rec, req, "/dev/sdx", sc);
    EXPECT_EQ(rec.code, c.code) << c.fail_seek;
    // The text is exact: a failed seek to the range passes on the content's own message, the
    // others use a fixed one, and each ends in a newline.
    EXPECT_EQ(rec.body, c.body) << c.fail_seek;
  }
}

TEST(ServeContent, CopyStopsWhenTheClientGoesOrTheReadFails) {
  // Three copy steps long, so a copy that wrongly went on after a failure would have more to read
  // and write.
  const std::string content = Digits(3 * kServeCopyBuffer);
  {
    StringContent sc(content);
    RequestBuilder req("GET", "/x");
    ResponseRecorder rec;
    // The recorder takes 1000 bytes and then fails, which falls inside the first step, so one
    // write is all there may be.
    rec.fail_after = 1000;
    ServeContent(rec, req, "/dev/sdx", sc);
    EXPECT_EQ(rec.body.size(), 1000u);
    EXPECT_EQ(rec.writes, 1) << "no write after the failed one";
    // At most the 512 sniffed bytes and one step of 65536, 66048 in all, may have been read by the
    // time the write fails.
    EXPECT_LE(sc.bytes_read, static_cast<long long>(size_t{512} + kServeCopyBuffer));
  }
  {
    StringContent sc(content);
    // Sniffed bytes count as well: 512 for the type and 65536 for the first step reach the limit
    // exactly, so the second step's read is the one that fails.
    sc.fail_reads_after = static_cast<long long>(kServeCopyBuffer) + 512;
    RequestBuilder req("GET", "/x");
    ResponseRecorder rec;
    ServeContent(rec, req, "/dev/sdx", sc);
    // The headers had gone out before the read failed, so they still announce all 196608 bytes
    // although only the first 65536 follow.
    EXPECT_EQ(rec.Sent("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(rec.body, content.substr(0, kServeCopyBuffer)) << "cut short at the read error";
  }
}

// Takes ten bytes from the middle of 10 MiB, which shows that the range is reached by seeking and
// not by reading up to it.
TEST(ServeContent, RangeReadsOnlyItsBytes) {
  StringContent sc(Digits(10 << 20));
  RequestBuilder req("GET", "/x");
  req.Header("Range", "bytes=5000000-5000009");
  ResponseRecorder rec;
  ServeContent(rec, req, "/dev/sdx", sc);
  EXPECT_EQ(rec.body, Digits(10 << 20).substr(5000000, 10));
  // 512 bytes for sniffing and the 10 asked for. A copy that filled a whole step would show up
  // here.
  EXPECT_EQ(sc.bytes_read, 512 + 10);
}

TEST(ServeContent, FileDescriptorContent) {
  // mkstemp writes the chosen name into this array, so it has to be writable and cannot be a
  // pointer to a literal.
  char path[] = "/tmp/servecontent_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = Digits(700000);
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ASSERT_EQ(lseek(fd, 12345, SEEK_SET), 12345);  // serving does not depend on the position
  FdReadSeeker rs(fd);
  RequestBuilder req("GET", "/x");
  // Starts at 1 so that a missed seek would shift the digits, and 600000 bytes need several copy
  // steps.
  req.Header("Range", "bytes=1-600000");
  ResponseRecorder rec;
  ServeContent(rec, req, path, rs);
  EXPECT_EQ(rec.code, 206);
  EXPECT_EQ(rec.body, content.substr(1, 600000));
  EXPECT_EQ(rec.Sent("Content-Range"), "bytes 1-600000/700000");
  // FdReadSeeker only borrows the descriptor, so the test closes it itself.
  close(fd);
  unlink(path);
  // The number no longer refers to an open file, so lseek(2) fails and the error must come back as
  // a value.
  FdReadSeeker bad(fd);
  EXPECT_FALSE(bad.Seek(0, SEEK_END).ok());
}

// What the raw read route does: ServeContent inside the compressor.
TEST(ServeContent, InsideGzip) {
  const std::string content = Digits(5000);
  // The two ranges of 1500 and 1399 bytes lie on either side of the size from which Gzip
  // compresses. An empty length means no Content-Length is expected: a compressed body's size is
  // not known in advance, and the 416 answer carries none.
  const struct {
    const char* method;
    const char* range;
    bool gzip;
    const char* length;
  } cases[] = {
      {"GET", "", true, ""},
      {"HEAD", "", false, "5000"},
      {"GET", "bytes=0-1499", true, ""},
      {"GET", "bytes=0-1398", false, "1399"},
      {"GET", "bytes=9000-", false, ""},  // the 416 text stays plain
  };
  for (const auto& c : cases) {
    Handler h = Gzip([&](ResponseWriter& w, Request& r) {
      // Made inside the handler, so its position and counters start afresh with each request.
      StringContent sc(content);
      ServeContent(w, r, "/dev/sdx", sc);
    });
    RequestBuilder req(c.method, "/device/sdx");
    req.Header("Accept-Encoding", "gzip");
    if (*c.range) req.Header("Range", c.range);
    ResponseRecorder rec;
    h(rec, req);
    SCOPED_TRACE(std::string(c.method) + " " + c.range);
    EXPECT_EQ(rec.Sent("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(rec.Sent("Content-Length"), c.length);
    // Expected even where the body stays plain, because a cache must know that the answer depends
    // on Accept-Encoding.
    EXPECT_EQ(rec.Sent("Vary"), "Accept-Encoding");
    if (std::string(c.range) == "bytes=0-1499") {
      // The offsets and the total of 5000 count the uncompressed content, even though the body
      // itself is compressed.
      EXPECT_EQ(rec.Sent("Content-Range"), "bytes 0-1499/5000");
    }
  }
}

}  // namespace
}  // namespace platform::http
