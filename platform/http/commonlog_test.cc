/*
 * Checks the escaping, host, time and line helpers against fixed expectations, then runs wrapped
 * handlers and reads the log back from a pipe. Shown times depend on the local zone, which belongs
 * to the whole process, so the tests that show a time set it through ZoneGuard for their scope. In
 * the pipe tests a RequestBuilder serves as the request and a ResponseRecorder as the response, so
 * what the client got can be compared with what was logged.
 */
#include "platform/http/commonlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/http/testing/recorder.h"

namespace platform::http {
namespace {

using namespace std::string_literals;
using testing::RequestBuilder;
using testing::ResponseRecorder;

// Runs the test with the local zone set to tz.
class ZoneGuard {
 public:
  // Changes the environment of the whole process, so nothing else may depend on TZ while a guard
  // lives.
  explicit ZoneGuard(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // The old value is copied because setenv may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself; tzset makes the new zone take
    // effect.
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ and an empty one can mean different zones, so had_ records which to restore.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

std::chrono::system_clock::time_point At(time_t unix_seconds, int ms = 0) {
  return std::chrono::system_clock::from_time_t(unix_seconds) + std::chrono::milliseconds(ms);
}

TEST(AppendQuoted, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/device/sda?x=1", "/device/sda?x=1"},
      {"/a\"b\\c", "/a\\\"b\\\\c"},
      {"/tab\there", "/tab\\there"},
      {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
      {"\x01\x1f", "\\x01\\x1f"},
      {"\x7f", "\\u007f"},
      {"/\xe2\x82\xac", "/\xe2\x82\xac"},   // printable rune stays
      {"\xc2\x85", "\\u0085"},              // C1 control
      {"\xe2\x80\x8b", "\\u200b"},          // zero width space
      {"\xf3\xa0\x80\x81", "\\U000e0001"},  // a tag character
      {"\xff\xfe", "\\xff\\xfe"},           // invalid bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
      {"\xc0\xaf", "\\xc0\\xaf"},           // overlong
      {"\xe2\x82", "\\xe2\\x82"},           // truncated
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},     // U+FFFD itself is printable
      {"a b", "a b"},
      {"\xc2\xa0", "\\u00a0"},  // no-break space is not printable
  };
  // Both columns are std::string, so inputs with bytes that are not valid UTF-8 reach the function
  // unchanged.
  for (const auto& [in, want] : cases) EXPECT_EQ(AppendQuoted(in), want) << want;
}

TEST(HostWithoutPort, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5555", "127.0.0.1"},
      {"[::1]:5555", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"host:80", "host"},
      {"noport", "noport"},
      {"::1", "::1"},      // too many colons: whole
      {"[::1]", "[::1]"},  // missing port
      {"[::1]x:1", "[::1]x:1"},
      {"a]b:1", "a]b:1"},
      {":80", ""},
  };
  // The view is compared by content. ":80" does split, into an empty host, while the texts that do
  // not split come back whole.
  for (const auto& [in, want] : cases) EXPECT_EQ(HostWithoutPort(in), want) << in;
}

TEST(CommonLogTime, LocalZoneWithOffset) {
  {
    ZoneGuard tz("UTC0");
    // The 999 ms must not carry over: rounding to the nearest second would show 08 instead of 07.
    EXPECT_EQ(CommonLogTime(At(1683036187, 999)), "02/May/2023:14:03:07 +0000");
  }
  {
    // Five hours west of UTC, with daylight time from the second Sunday of March to the first
    // Sunday of November; so the January time shows -0500 and the July one -0400.
    ZoneGuard tz("EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(CommonLogTime(At(1136239445)), "02/Jan/2006:17:04:05 -0500");
    EXPECT_EQ(CommonLogTime(At(1688300000)), "02/Jul/2023:08:13:20 -0400");
  }
  {
    // The sign in TZ is the reverse of the one shown: -5:30 lies east of UTC and prints as +0530.
    // The half hour checks the minutes of the offset.
    ZoneGuard tz("IST-5:30");
    EXPECT_EQ(CommonLogTime(At(0)), "01/Jan/1970:05:30:00 +0530");
  }
}

TEST(CommonLogLine, Fields) {
  ZoneGuard tz("UTC0");
  struct Case {
    const char* method;
    const char* target;
    const char* proto;
    const char* remote;
    int status;
    int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {"GET", "/api/v1/dev", "HTTP/1.1", "127.0.0.1:40000", 200, 1234,
       "127.0.0.1 - - [02/May/2023:14:03:07 +0000] \"GET /api/v1/dev HTTP/1.1\" 200 1234"},
      {"HEAD", "/device/sda", "HTTP/2.0", "[::1]:40000", 200, 0,
       "::1 - - [02/May/2023:14:03:07 +0000] \"HEAD /device/sda HTTP/2.0\" 200 0"},
      {"GET", "/device/sd%22a?x=\"", "HTTP/1.1", "10.0.0.1:1", 404, 18,
       "10.0.0.1 - - [02/May/2023:14:03:07 +0000] \"GET /device/sd%22a?x=\\\" HTTP/1.1\" 404 18"},
      {"GET", "http://bob:pw@example.com/x", "HTTP/1.1", "unix", 200, 1,
       "unix - bob [02/May/2023:14:03:07 +0000] \"GET http://bob:pw@example.com/x HTTP/1.1\" 200 "
       "1"},
  };
  for (const auto& c : cases) {
    RequestBuilder req(c.method, c.target);
    // The remote "unix" has no colon, so it appears whole as the host.
    req.Proto(c.proto).RemoteAddr(c.remote);
    EXPECT_EQ(CommonLogLine(req, At(1683036187), c.status, c.size), c.want);
  }
}

// The log is written to a pipe so that the test sees exactly the bytes and
// how many writes made them.
class CommonLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(pipe(fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  // Everything written so far, in one read: the line came in one write.
  std::string ReadOnce() {
    char buf[4096];
    // The test holds the write end open too, so read waits for data rather than reporting an end
    // of file.
    ssize_t n = read(fds_[0], buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  }
  int fds_[2];
};

TEST_F(CommonLogTest, LastStatusAndCountedBytes) {
  ZoneGuard tz("UTC0");
  Handler h = CommonLog(
      [](ResponseWriter& w, Request& r) {
        // The change comes after the wrapper has made its copy, so the line must still show /x%7F.
        r.request_uri = "/changed-by-handler";
        w.WriteHeader(404);
        w.WriteHeader(500);  // ignored by the server, still the logged status
        (void)w.Write("abc");
        (void)w.Write("defg");
      },
      fds_[1]);
  RequestBuilder req("GET", "/x%7F");
  ResponseRecorder rec;
  auto before = std::chrono::system_clock::now();
  h(rec, req);
  auto after = std::chrono::system_clock::now();
  std::string line = ReadOnce();
  EXPECT_EQ(rec.code, 404);
  EXPECT_EQ(rec.body, "abcdefg");
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  std::string tail = line.substr(line.find(']'));
  // 500 is the last status set, though the recorder kept the first, 404; 7 is the three bytes of
  // "abc" plus the four of "defg".
  EXPECT_EQ(tail, "] \"GET /x%7F HTTP/1.1\" 500 7\n");
  EXPECT_EQ(line.substr(0, 14), "192.0.2.1 - - ");
  // The time is the start of the request, to the second.
  std::string ts = line.substr(line.find('[') + 1, 26);
  // The second may change between the two readings of the clock, so the time of either is
  // accepted.
  EXPECT_TRUE(ts == CommonLogTime(before) || ts == CommonLogTime(after)) << ts;
}

TEST_F(CommonLogTest, DefaultsTo200AndCountsOnlyAcceptedBytes) {
  ZoneGuard tz("UTC0");
  Handler h = CommonLog(
      [](ResponseWriter& w, Request&) {
        (void)w.Write(std::string(100, 'x'));
        (void)w.Write(std::string(100, 'y'));  // the client is gone after 150 bytes
      },
      fds_[1]);
  RequestBuilder req("GET", "/device/sda");
  ResponseRecorder rec;
  // The recorder takes the first 100 bytes and 50 of the second 100, so the log must show 150, not
  // 200.
  rec.fail_after = 150;
  h(rec, req);
  std::string line = ReadOnce();
  // The handler sets no status, so the 200 here is the starting value of LoggingWriter.
  EXPECT_NE(line.find("\" 200 150\n"), std::string::npos) << line;
}

}  // namespace
}  // namespace platform::http
