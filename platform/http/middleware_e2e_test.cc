// The router, the request log, the compressor and ServeContent behind the
// real server, over mutual TLS with libcurl, on HTTP/1.1 and HTTP/2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/commonlog.h"
#include "platform/http/gzip.h"
#include "platform/http/range.h"
#include "platform/http/router.h"
#include "platform/http/servecontent.h"
#include "platform/http/server_test_util.h"

namespace platform::http::servertest {
namespace {

// Inflates one gzip stream; 16 + 15 asks zlib for the gzip format with the largest window. Each
// round empties up to 64 KiB of output into out. The loop goes on while inflate returns Z_OK, so
// cut or damaged input ends it with another code and fails the Z_STREAM_END check instead of
// passing as a shorter body.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  std::string buf(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Disk-like content: runs of zeros and of random bytes, so that it
// compresses, but not to almost nothing.
std::string DiskLike(size_t n) {
  // The fixed seed gives the same content on every run.
  std::mt19937 rng(42);
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 4096) {
    // Blocks 0, 3, 6 and so on are random, the others stay zero. The range case bytes=4096-8191
    // depends on block 1 being all zeros.
    if ((i / 4096) % 3 != 0) continue;
    // Values 0 to 63 carry six bits per byte, so a random block shrinks to about three quarters.
    // At 300000 bytes there are 25 such blocks, 102400 bytes, which leaves a compressed body of
    // roughly 77 KB.
    for (size_t j = i; j < std::min(n, i + 4096); ++j) s[j] = static_cast<char>(rng() & 0x3f);
  }
  return s;
}

// A router shaped like the services': JSON-like routes under "/api/v1"
// behind the request log, and a raw route under "/device" behind the log
// and the compressor, serving a file through ServeContent.
class MiddlewareE2E : public ProtoTest {
 protected:
  void SetUp() override {
    // The pipe takes the place of a log file: lines wait in it until NextLogLine reads them. It
    // has to exist before the routes are built, since CommonLog is handed log_[1] there.
    ASSERT_EQ(pipe2(log_, O_CLOEXEC), 0);
    content_ = DiskLike(300000);
    // A writable array, because mkstemp puts the real name in place of the X's.
    char path[] = "/tmp/middleware_e2e_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, content_.data(), content_.size()), static_cast<ssize_t>(content_.size()));
    close(fd);
    file_ = path;

    Router& api = router_.PathPrefix("/api/v1").Subrouter();
    Handler list =
        CommonLog([](ResponseWriter& w, Request&) { (void)w.Write("[\"sda\"]"); }, log_[1]);
    api.Handle("/dev", list).Methods({"GET"});
    api.Handle("/dev/", list).Methods({"GET"});
    api.Handle("/dev/{diskName}", CommonLog(
                                      [](ResponseWriter& w, Request& r) {
                                        (void)w.Write("{\"name\":\"" + r.vars["diskName"] + "\"}");
                                      },
                                      log_[1]))
        .Methods({"GET"});
    Router& dev = router_.PathPrefix("/device").Subrouter();
    // The log is outside the compressor, so it counts compressed bytes. The other way round it
    // would log the plain size, and CompressedRawReadLogsTheCompressedSize would fail.
    Handler raw = CommonLog(Gzip([this](ResponseWriter& w, Request& r) {
                              // Only "sdx" has content; other names get a 404 whose body is 18
                              // bytes, the size the log cases expect.
                              if (r.vars["diskName"] != "sdx") {
                                w.WriteHeader(404);
                                (void)w.Write("resource not found");
                                return;
                              }
                              // Each request opens the file for itself and so has its own file
                              // offset; concurrent downloads cannot move each other's position.
                              // The descriptor stays open until ServeContent has returned.
                              int fd = open(file_.c_str(), O_RDONLY | O_CLOEXEC);
                              ASSERT_GE(fd, 0);
                              FdReadSeeker rs(fd);
                              ServeContent(w, r, "/dev/sdx", rs);
                              close(fd);
                            }),
                            log_[1]);
    dev.Handle("/{diskName}", raw).Methods({"GET", "HEAD"});
    dev.Handle("/{diskName}/", raw).Methods({"GET", "HEAD"});
    Handle("*", router_);
    StartServer();
  }

  void TearDown() override {
    // The server stops first, because its handlers write to log_[1] and open file_.
    StopServer();
    close(log_[0]);
    close(log_[1]);
    unlink(file_.c_str());
  }

  // Every request goes to the router, whatever its path.
  void Handle(const std::string&, Handler h) {
    // The server's callback reads all_ without this lock, so the handler is set before
    // StartServer, as SetUp does.
    std::lock_guard lk(mu_);
    all_ = std::move(h);
  }

  void StartServer() {
    const auto& certs = testcerts::Get();
    // Port 0 lets the system choose a free port, which is known only after Listen; port_ is
    // therefore read back below, before Serve starts on its own thread.
    server_ = std::make_unique<Server>(
        ":0", [this](ResponseWriter& w, Request& r) { all_(w, r); }, TestTlsConfig(certs.main));
    platform::Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    port_ = server_->Port();
    serve_thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }

  // The next log line, waiting up to two seconds for it ("" if none came).
  std::string NextLogLine() {
    // One read may bring part of a line or several lines, so whatever follows the newline stays in
    // pending_ for the next call: after "a\nb" the result is "a\n" and "b" is kept. The two
    // seconds apply to each poll and start again with every piece that arrives.
    while (pending_.find('\n') == std::string::npos) {
      pollfd p{log_[0], POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return {};
      char buf[4096];
      ssize_t n = read(log_[0], buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl + 1);
    pending_.erase(0, nl + 1);
    return line;
  }

  std::string proto() const { return h2() ? "HTTP/2.0" : "HTTP/1.1"; }

  // The line the log must show, at a time between before and after.
  ::testing::AssertionResult LineMatches(const std::string& line, const std::string& host,
                                         const std::string& method, const std::string& target,
                                         int status, size_t size,
                                         std::chrono::system_clock::time_point before,
                                         std::chrono::system_clock::time_point after) {
    std::string head = host + " - - [";
    std::string tail = "] \"" + method + " " + target + " " + proto() + "\" " +
                       std::to_string(status) + " " + std::to_string(size) + "\n";
    // The log gives its time as text, so instead of parsing it this renders each candidate second
    // and compares whole lines, final newline included. The extra second at both ends covers
    // rounding: with before at 10.2 and after at 10.4 the times tried are 9.2, 10.2 and 11.2.
    for (auto t = before - std::chrono::seconds(1); t <= after + std::chrono::seconds(1);
         t += std::chrono::seconds(1)) {
      if (line == head + CommonLogTime(t) + tail) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "line: " << line << "want: " << head << "<time>" << tail;
  }

  Router router_;
  Handler all_;
  int log_[2] = {-1, -1};
  std::string pending_;
  std::string content_;
  std::string file_;
};

// The cases never read the log. A line written for one of them would be first in the pipe, and the
// final check would get it in place of the line for "/api/v1/dev/".
TEST_P(MiddlewareE2E, RouterDefaultsAreNotLogged) {
  struct Case {
    const char* method;
    const char* path;
    long status;
    const char* body;
    const char* location;
  };
  // The redirect must keep the query while it removes the double slash. An escaped slash does not
  // get into {diskName}: "sd%2Fa" is expected to miss just as "sda/extra" does.
  const Case cases[] = {
      {"GET", "/api/v1/dev//sda?x=1", 301, "", "/api/v1/dev/sda?x=1"},
      {"GET", "/api/v1/devices", 404, "404 page not found\n", nullptr},
      {"GET", "/device", 404, "404 page not found\n", nullptr},
      {"GET", "/device/sda/extra", 404, "404 page not found\n", nullptr},
      {"GET", "/device/sd%2Fa", 404, "404 page not found\n", nullptr},
      {"HEAD", "/api/v1/dev", 405, "", nullptr},
      {"POST", "/api/v1/dev/sda", 405, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response r = Do(Client(), c.method, Url(c.path));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // As for any handler: a length for a body that fits the server's buffer,
    // but none for a HEAD that wrote nothing.
    EXPECT_EQ(r.header.Get("Content-Length"),
              std::string(c.method) == "HEAD" ? "" : std::to_string(strlen(c.body)));
    EXPECT_FALSE(r.header.Has("Vary")) << "the router's answers are outside the wrappers";
    EXPECT_FALSE(r.header.Has("Allow"));
    if (c.location) {
      EXPECT_EQ(r.header.Get("Location"), c.location);
    }
    if (c.status == 404) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // The next line in the log is that of the next routed request.
  Response ok = Get(Client(), Url("/api/v1/dev/"));
  EXPECT_EQ(ok.status, 200);
  std::string line = NextLogLine();
  EXPECT_NE(line.find("\"GET /api/v1/dev/ "), std::string::npos) << line;
}

TEST_P(MiddlewareE2E, LogLineByteForByte) {
  struct Case {
    bool v6;
    const char* target;  // as sent
    const char* logged;  // as the log shows it
    int status;
    size_t size;
  };
  // The sizes are body lengths: ["sda"] is 7 bytes, {"name":"sda"} is 14 and "resource not found"
  // is 18. Escapes such as %22 and %7F must appear in the log as they were sent, not decoded.
  const Case cases[] = {
      {false, "/api/v1/dev", "/api/v1/dev", 200, 7},
      {true, "/api/v1/dev/sda?x=%22y%22", "/api/v1/dev/sda?x=%22y%22", 200, 14},
      {false, "/device/sd%7Fx", "/device/sd%7Fx", 404, 18},
      {true, "/device/nope/", "/device/nope/", 404, 18},
      // Quotes and backslashes a client sends unescaped get a backslash in
      // the log (curl itself escapes bytes above 0x7f and refuses controls).
      {false, "/device/a\"b\\c", "/device/a\\\"b\\\\c", 404, 18},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto before = std::chrono::system_clock::now();
    Response r = Get(Client(), testing::Url(port(), c.target, c.v6));
    auto after = std::chrono::system_clock::now();
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    // Taking one line per request keeps the log in step with the cases; a missing or extra line
    // would shift every later comparison.
    EXPECT_TRUE(LineMatches(NextLogLine(), c.v6 ? "::1" : "127.0.0.1", "GET", c.logged, c.status,
                            c.size, before, after));
  }
}

TEST_P(MiddlewareE2E, CompressedRawReadLogsTheCompressedSize) {
  ClientOptions o = Client();
  o.headers.push_back("Accept-Encoding: gzip");
  auto before = std::chrono::system_clock::now();
  Response r = Get(o, Url("/device/sdx"));
  auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header.Get("Content-Type"), "application/octet-stream");
  // The compressed body is larger than the server's buffer, so the headers leave before its length
  // is known.
  EXPECT_FALSE(r.header.Has("Content-Length"));
  EXPECT_LT(r.body.size(), content_.size());
  EXPECT_EQ(Gunzip(r.body), content_);
  // The client hands over the body still compressed, so its size is the number of bytes the log
  // has to show.
  EXPECT_TRUE(LineMatches(NextLogLine(), "127.0.0.1", "GET", "/device/sdx", 200, r.body.size(),
                          before, after));
}

TEST_P(MiddlewareE2E, RawReadPlainGzipAndHead) {
  struct Case {
    const char* method;
    const char* accept;  // Accept-Encoding, "" for none
    const char* range;
    long status;
    bool gzip;
    std::string body;    // decoded
    // "=wire" stands for the length of the body as received. With nullptr the header must be
    // absent, but that is checked on HTTP/1.1 only.
    const char* length;  // nullptr: absent
    const char* content_range;
  };
  // The cases keep n.c_str(), so this string has to live as long as the table.
  const std::string n = std::to_string(content_.size());
  // Ranges select bytes of the plain file and compression comes after, so Content-Range counts
  // uncompressed bytes even under gzip. "bytes=-10" starts at 300000 - 10 = 299990.
  // "bytes=0-199999,100000-" asks for 200000 + 200000 bytes, more than the file holds, and gets
  // the whole file with a 200. HEAD reports the plain length, and the one-byte range and the
  // 33-byte error stay plain although gzip is accepted.
  const Case cases[] = {
      {"GET", "", "", 200, false, content_, n.c_str(), nullptr},
      {"GET", "gzip;q=0", "", 200, false, content_, n.c_str(), nullptr},
      {"HEAD", "gzip", "", 200, false, "", n.c_str(), nullptr},
      {"GET", "gzip", "bytes=0-4095", 206, true, content_.substr(0, 4096), nullptr,
       "bytes 0-4095/300000"},
      // Zeros compress to less than the server's buffer, which then gives
      // the compressed length.
      {"GET", "gzip", "bytes=4096-8191", 206, true, content_.substr(4096, 4096), "=wire",
       "bytes 4096-8191/300000"},
      {"GET", "", "bytes=-10", 206, false, content_.substr(content_.size() - 10), "10",
       "bytes 299990-299999/300000"},
      {"GET", "gzip", "bytes=300000-", 416, false, "invalid range: failed to overlap\n", "33",
       "bytes */300000"},
      {"GET", "", "bytes=0-1,x", 416, false, "invalid range\n", "14", nullptr},
      {"GET", "", "bytes=0-199999,100000-", 200, false, content_, n.c_str(), nullptr},
      {"GET", "gzip", "bytes=0-0", 206, false, content_.substr(0, 1), "1", "bytes 0-0/300000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.accept + " " + c.range);
    ClientOptions o = Client();
    if (*c.accept) o.headers.push_back(std::string("Accept-Encoding: ") + c.accept);
    if (*c.range) o.headers.push_back(std::string("Range: ") + c.range);
    Response r = Do(o, c.method, Url("/device/sdx"));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, c.status);
    // Expected on plain answers and errors too: a cache has to know that the choice depended on
    // Accept-Encoding, whichever way it went.
    EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header.Get("Content-Encoding"), c.gzip ? "gzip" : "");
    EXPECT_EQ(c.gzip ? Gunzip(r.body) : r.body, c.body);
    if (c.length && std::string(c.length) == "=wire") {
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(r.body.size()));
    } else if (c.length) {
      EXPECT_EQ(r.header.Get("Content-Length"), c.length);
    } else if (!h2()) {
      EXPECT_FALSE(r.header.Has("Content-Length"));
    }
    EXPECT_EQ(r.header.Get("Content-Range"), c.content_range ? c.content_range : "");
    (void)NextLogLine();
  }
}

TEST_P(MiddlewareE2E, MultipleRangesOnTheWire) {
  ClientOptions o = Client();
  // The open range runs to the end, so both parts are ten bytes long.
  o.headers.push_back("Range: bytes=0-9,299990-");
  Response r = Get(o, Url("/device/sdx/"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 206);
  std::smatch m;
  std::string ct = r.header.Get("Content-Type");
  // The boundary is not known beforehand, so it is taken from the header and used to build the
  // expected body.
  ASSERT_TRUE(std::regex_match(ct, m, std::regex("multipart/byteranges; boundary=([0-9a-f]{60})")));
  std::string b = m[1];
  // The first delimiter has no line break before it, each later one does, and the last ends in
  // "--". Comparing the whole text also fixes the order of the part headers.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-9/300000\r\nContent-Type: " +
                     "application/octet-stream\r\n\r\n" + content_.substr(0, 10) + "\r\n--" + b +
                     "\r\nContent-Range: bytes 299990-299999/300000\r\nContent-Type: " +
                     "application/octet-stream\r\n\r\n" + content_.substr(299990) + "\r\n--" + b +
                     "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(want.size()));
  (void)NextLogLine();
}

TEST_P(MiddlewareE2E, ClientGoneStopsTheCopyAndStillLogs) {
  ClientOptions o = Client();
  size_t got = 0;
  o.on_body = [&got](std::string_view piece) {
    got += piece.size();
    // Returning false makes the client drop the transfer, which is why the response is expected
    // not to be ok.
    return got < 20000;  // abort early
  };
  Response r = Get(o, Url("/device/sdx"));
  EXPECT_FALSE(r.ok());
  std::string line = NextLogLine();
  ASSERT_FALSE(line.empty()) << "the log still writes its line";
  std::smatch m;
  // The status is still 200, as it was sent before the client left. The size has only an upper
  // bound: the server may have written well beyond the 20000 bytes the client took before it
  // noticed.
  ASSERT_TRUE(std::regex_search(line, m, std::regex("\" 200 ([0-9]+)\n$"))) << line;
  EXPECT_LE(std::stoul(m[1]), content_.size());
}

// Several compressed downloads at once share the deflate pool; each stream
// stays whole and in order, and every request gets its own log line.
TEST_P(MiddlewareE2E, ConcurrentCompressedDownloads) {
  ClientOptions o = Client();
  o.headers.push_back("Accept-Encoding: gzip");
  std::vector<testing::RequestSpec> specs;
  // Every entry adds a whole-disk read to specs, and the four that are not empty also get a thread
  // with a ranged read. For the whole reads an entry only decides whether the path ends in a
  // slash.
  const char* ranges[] = {"", "bytes=1-", "bytes=0-150000", "bytes=-200000", "", "bytes=7-299998"};
  for (const char* rg : ranges) {
    testing::RequestSpec s;
    s.url = Url(std::string("/device/sdx") + (*rg ? "/" : ""));
    specs.push_back(s);
  }
  // Ranges need per-request headers, which DoAll does not take: run the
  // whole-disk reads concurrently, and the ranges alongside from threads.
  std::vector<std::thread> ts;
  // Sized in advance, so each thread writes its own element without a lock and nothing is
  // reallocated under it.
  std::vector<Response> ranged(std::size(ranges));
  for (size_t i = 0; i < std::size(ranges); ++i) {
    if (!*ranges[i]) continue;
    // i is copied because the loop changes it; the rest is used by reference and outlives the
    // threads, which are joined below.
    ts.emplace_back([&, i] {
      ClientOptions ro = o;
      ro.headers.push_back(std::string("Range: ") + ranges[i]);
      ranged[i] = Get(ro, Url("/device/sdx"));
    });
  }
  std::vector<Response> whole = testing::DoAll(o, specs);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // std::thread ends the process. The join also makes the results in ranged visible here.
  for (auto& t : ts) t.join();
  for (const auto& r : whole) {
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(r.body), content_);
  }
  for (size_t i = 0; i < std::size(ranges); ++i) {
    if (!*ranges[i]) continue;
    const Response& r = ranged[i];
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.status, 206) << ranges[i];
    // The expected slice comes from the parser itself: "bytes=-200000" gives start 100000 and
    // length 200000, "bytes=7-299998" gives start 7 and length 299992.
    auto first_last = ParseRange(ranges[i], static_cast<int64_t>(content_.size()));
    ASSERT_TRUE(first_last.ok());
    const HttpRange& hr = (*first_last)[0];
    EXPECT_EQ(Gunzip(r.body),
              content_.substr(static_cast<size_t>(hr.start), static_cast<size_t>(hr.length)))
        << ranges[i];
  }
  // Six whole reads and four ranged ones make ten lines. They may come in any order, so only their
  // number is checked.
  for (size_t i = 0; i < specs.size() + ts.size(); ++i) {
    EXPECT_FALSE(NextLogLine().empty()) << "line " << i;
  }
}

INSTANTIATE_BOTH_PROTOCOLS(MiddlewareE2E);

}  // namespace
}  // namespace platform::http::servertest
