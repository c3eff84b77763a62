/*
 * Sends built requests straight into the router and checks the recorded answer together with the
 * log line each one leaves. The worker runs over an empty device directory, so a request that gets
 * as far as a disk operation fails in a known way. The status then tells how far a request came:
 * 404, 405 and 301 are the router's own, 403 is the name check's, and 400 or 200 comes from a
 * handler. The log goes to a temporary file, which is read back after each request.
 */
#include "vantor-writer/routers/routers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/http/testing/recorder.h"

namespace writer::routers {
namespace {

using platform::http::testing::RequestBuilder;
using platform::http::testing::ResponseRecorder;

// Gives each test a started worker, handlers pointing at it and an empty log file. Both the worker
// and the handlers are members, so they outlive the router that each test builds as a local.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() / ("writer-routers-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    storage::WorkerOptions o;
    o.dev_dir = dir_.string();  // empty: nothing can be acquired
    worker_ = storage::NewWriterWorker(o);
    ASSERT_TRUE(worker_->Start().ok());
    handlers_.Worker = worker_.get();
    log_path_ = dir_ / "requests.log";
    // O_TRUNC makes the log start empty for each test.
    log_fd_ = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  void TearDown() override {
    close(log_fd_);
    // The worker is stopped before the directory it was pointed at is removed.
    EXPECT_TRUE(worker_->Stop().ok());
    std::filesystem::remove_all(dir_);
  }
  // Reads the whole file afresh. Callers note its size before a request and take what was added
  // after it, which needs the line to be in the file by the time the router returns.
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_, log_path_;
  int log_fd_ = -1;
  std::unique_ptr<storage::WriterWorker> worker_;
  controllers::DiskHandlers handlers_;
};

TEST_F(RouterTest, RoutesAndDefaults) {
  platform::http::Router router = GetRouter(handlers_, log_fd_);
  // For the acquire, info, checksums and flush routes, a missing token gives the plain "missing
  // X-Client-Token" text. With a token, a write, flush, info or checksums request gets the quoted
  // "disk not acquired", while a release succeeds although nothing was held.
  struct {
    std::string method, target;
    bool token;
    int status;
    std::string body;
    bool routed;  // through the wrappers: Vary set, one log line
  } cases[] = {
      {"POST", "/api/v1/dev/sdb", true, 400, "\"disk not acquired\"", true},
      {"POST", "/api/v1/dev/sdb/", true, 400, "\"disk not acquired\"", true},
      {"GET", "/api/v1/dev/sdb/release", true, 200, "", true},
      {"GET", "/api/v1/dev/sdb/release/", true, 200, "", true},
      {"GET", "/api/v1/dev/sdb/acquire", false, 400, "missing X-Client-Token", true},
      {"GET", "/api/v1/dev/sdb/acquire/", false, 400, "missing X-Client-Token", true},
      {"POST", "/api/v1/dev/sdb/flush", true, 400, "\"disk not acquired\"", true},
      {"POST", "/api/v1/dev/sdb/flush/", true, 400, "\"disk not acquired\"", true},
      {"POST", "/api/v1/dev/sdb/flush", false, 400, "missing X-Client-Token", true},
      {"GET", "/api/v1/dev/sdb/flush", true, 405, "", false},
      {"GET", "/api/v1/dev/sdb", true, 405, "", false},
      {"POST", "/api/v1/dev/sdb/acquire", true, 405, "", false},
      {"PUT", "/api/v1/dev/sdb/release", true, 405, "", false},
      {"GET", "/api/v1/dev/sdb/other", true, 404, "404 page not found\n", false},
      {"GET", "/api/v2/dev/sdb/acquire", true, 404, "404 page not found\n", false},
      {"POST", "/api/v1/dev/", true, 404, "404 page not found\n", false},
      {"GET", "/api/v1/dev//sdb/acquire", true, 301, "", false},
      {"GET", "/api/v1/dev/../dev/sdb/acquire", true, 301, "", false},
      {"GET", "/api/v1/dev/./acquire", true, 301, "", false},
      // The read side: the same rules.
      {"GET", "/api/v1/dev/sdb/info", true, 400, "\"disk not acquired\"", true},
      {"GET", "/api/v1/dev/sdb/info/", false, 400, "missing X-Client-Token", true},
      {"GET", "/api/v1/dev/sdb/checksums?chunk-size=1&hash-method=sha256", true, 400,
       "\"disk not acquired\"", true},
      {"GET", "/api/v1/dev/sdb/checksums/", false, 400, "missing X-Client-Token", true},
      {"POST", "/api/v1/dev/sdb/info", true, 405, "", false},
      {"PUT", "/api/v1/dev/sdb/checksums", true, 405, "", false},
      {"GET", "/api/v1/dev/sdb/info/x", true, 404, "404 page not found\n", false},
      {"GET", "/api/v1/dev/sdb//checksums", true, 301, "", false},
      {"GET", "/api/v1/dev/sdb/./info", true, 301, "", false},
  };
  for (const auto& c : cases) {
    RequestBuilder rb(c.method, c.target);
    if (c.token) rb.Header("X-Client-Token", "tok");
    // Each request offers gzip, so a missing Content-Encoding below is the compressor's choice and
    // not the client's.
    rb.Header("Accept-Encoding", "gzip");
    ResponseRecorder w;
    const size_t log_before = Log().size();
    router(w, rb);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    // The body of a redirect is left unchecked; its Location has a test of its own.
    if (c.status != 301) {
      EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    }
    EXPECT_EQ(w.Sent("Vary"), c.routed ? "Accept-Encoding" : "") << c.target;
    EXPECT_EQ(w.Sent("Content-Encoding"), "") << c.target;  // short bodies go plain
    std::string line = Log().substr(log_before);
    if (c.routed) {
      // The tail holds the request as sent, query included, then the status and the body's byte
      // count. The first case ends in "400 19": 17 characters of text and two quotes.
      std::string want = "\"" + c.method + " " + c.target + " HTTP/1.1\" " +
                         std::to_string(c.status) + " " + std::to_string(c.body.size()) + "\n";
      // Only the start and the end of the line are compared, because the time between them changes
      // from run to run.
      EXPECT_EQ(line.rfind("192.0.2.1 - - [", 0), 0u) << line;
      // Without this stop, a line shorter than the expected tail would make the unsigned
      // subtraction below wrap around and substr throw.
      ASSERT_GE(line.size(), want.size()) << line;
      EXPECT_EQ(line.substr(line.size() - want.size()), want);
    } else {
      EXPECT_EQ(line, "") << c.target;
    }
  }
}

// With an allow-list every route refuses the other names before its handler
// runs (no token needed to learn that), and serves the listed ones as before.
TEST_F(RouterTest, AllowListRefusesOtherDisksOnEveryRoute) {
  // Names are matched whole: sdb1 is refused below although sdb is listed.
  handlers_.AllowedDisks = platform::NameList::Parse("sdb,sdc").value();
  platform::http::Router router = GetRouter(handlers_, log_fd_);
  struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/v1/dev/sdd/acquire", 403, "disk not allowed"},
      {"GET", "/api/v1/dev/sdd1/acquire/", 403, "disk not allowed"},
      {"GET", "/api/v1/dev/sdb1/release", 403, "disk not allowed"},
      {"POST", "/api/v1/dev/sda", 403, "disk not allowed"},
      {"POST", "/api/v1/dev/sda/", 403, "disk not allowed"},
      {"GET", "/api/v1/dev/sdd/info", 403, "disk not allowed"},
      {"GET", "/api/v1/dev/sdd/checksums?chunk-size=1&hash-method=sha256", 403, "disk not allowed"},
      {"GET", "/api/v1/dev/sdb/release", 200, ""},
      {"POST", "/api/v1/dev/sdc", 400, "\"disk not acquired\""},
  };
  for (const auto& c : cases) {
    RequestBuilder rb(c.method, c.target);
    // With a token on each request, a 403 can only be due to the disk name.
    rb.Header("X-Client-Token", "tok");
    ResponseRecorder w;
    const size_t log_before = Log().size();
    router(w, rb);
    EXPECT_EQ(w.code, c.status) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
    // A refused name must still leave its log line, ending in " 403 16" for the 16 bytes of "disk
    // not allowed".
    std::string want = " " + std::to_string(c.status) + " " + std::to_string(c.body.size()) + "\n";
    std::string line = Log().substr(log_before);
    ASSERT_GE(line.size(), want.size()) << line;
    EXPECT_EQ(line.substr(line.size() - want.size()), want);
  }
}

TEST_F(RouterTest, RedirectGoesToTheCleanPath) {
  platform::http::Router router = GetRouter(handlers_, log_fd_);
  // No token is sent: the doubled slash is answered with a redirect before a handler could ask for
  // one.
  RequestBuilder rb("GET", "/api/v1/dev//sdb/acquire");
  ResponseRecorder w;
  router(w, rb);
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.Sent("Location"), "/api/v1/dev/sdb/acquire");
}

}  // namespace
}  // namespace writer::routers
