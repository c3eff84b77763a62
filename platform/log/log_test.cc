/*
 * Tests the log by reading back what really reaches standard error. StderrCapture points the
 * descriptor at a temporary file, and the line tests match the header with a pattern, since the
 * time varies, then compare the rest exactly. Header text itself is checked at fixed moments under
 * a time zone that ScopedTZ sets and puts back. The fatal functions run in death tests, because
 * they end their process.
 */
#include "platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::log {
namespace {

// Sends this process's standard error to a file while alive; Text() reads
// what was written.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/logtestXXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    // Keeps a duplicate of the real standard error, without which Restore could not bring it back.
    saved_ = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
  ~StderrCapture() {
    Restore();
    unlink(path_.c_str());
  }
  // Can be called more than once: saved_ turns to -1 after the first call, so the destructor's
  // call then does nothing.
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, STDERR_FILENO);
      close(saved_);
      saved_ = -1;
    }
  }
  std::string Text() const {
    // Opens the file by its path, with an offset of its own, so reading does not disturb where the
    // log writes next.
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so the change is made to take
    // effect here and on restoring.
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_;
  std::string old_;
};

const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST(LogHeaderTest, LocalTimeZeroPadded) {
  // In POSIX zone strings the sign counts hours west of UTC, so "UTC+10" turns 15:04:05 into
  // 05:04:05.
  const struct {
    const char* tz;
    long long t;
    const char* want;
  } cases[] = {
      {"UTC", 1136214245, "2006/01/02 15:04:05 "},
      {"UTC-3", 1136214245, "2006/01/02 18:04:05 "},  // three hours east
      {"UTC+10", 1136214245, "2006/01/02 05:04:05 "},
      {"UTC", 0, "1970/01/01 00:00:00 "},
      {"UTC", 253402300799, "9999/12/31 23:59:59 "},
  };
  for (const auto& c : cases) {
    ScopedTZ tz(c.tz);
    char buf[32];
    EXPECT_EQ(FormatHeader(c.t, buf), c.want) << c.tz << " " << c.t;
  }
}

TEST(LogLineTest, OneLinePerCallWithLineEndAdded) {
  const struct {
    std::string msg;
    std::string want_rest;
  } cases[] = {
      {"hello", "hello\n"},
      {"ends with newline\n", "ends with newline\n"},
      {"", "\n"},
      {"two\nlines", "two\nlines\n"},
      {"double\n\n", "double\n\n"},
  };
  for (const auto& c : cases) {
    // A new capture for each case starts with an empty file, so the text holds this one call's
    // output.
    StderrCapture cap;
    Print(c.msg);
    std::string text = cap.Text();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, kLine)) << text;
    // The match begins at the start of the text, so its length is the offset of the message.
    EXPECT_EQ(text.substr(static_cast<size_t>(m.length(0))), c.want_rest);
  }
}

TEST(LogLineTest, PrintfAndLoggerLevelsHaveTheSameForm) {
  StderrCapture cap;
  Printf("%s=%d", "n", 42);
  Logger storage("replicator.storage");
  EXPECT_EQ(storage.Module(), "replicator.storage");
  storage.Debugf("debug %d", 1);
  storage.Infof("info %s", "x");
  storage.Warningf("warning");
  storage.Errorf("error %.1f", 2.5);
  std::vector<std::string> got;
  std::istringstream in(cap.Text());
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kLine)) << line;
    got.push_back(line.substr(static_cast<size_t>(m.length(0))));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"n=42", "debug 1", "info x", "warning", "error 2.5"}));
}

TEST(LogLineTest, ConcurrentLinesNeverMix) {
  StderrCapture cap;
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([t] {
      // Each thread repeats one letter of its own, so a line mixed from two threads would show a
      // second letter or a wrong length.
      std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Print(body);
    });
  }
  for (auto& t : ts) t.join();
  std::istringstream in(cap.Text());
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, kLine)) << line;
    std::string body = line.substr(static_cast<size_t>(m.length(0)));
    ASSERT_EQ(body.size(), 200u);
    ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << body;
  }
  // All 4 * 500 = 2000 lines must be there, so a lost line fails as well as a mixed one.
  EXPECT_EQ(n, kThreads * kLines);
}

// Its text would follow the log line on standard error and break the match, whose pattern ends
// right after "bye".
void ExitHandlerMustNotRun() { (void)!write(STDERR_FILENO, "atexit ran\n", 11); }

TEST(LogFatalTest, WritesTheLineAndExitsOne) {
  // The statement runs in a child process, whose exit status and standard error are then checked.
  EXPECT_EXIT(Fatal("boom: \"x\""), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} boom: \"x\"\n$");
  EXPECT_EXIT(Fatalf("failed %d", 7), ::testing::ExitedWithCode(1),
              "^[0-9/]{10} [0-9:]{8} failed 7\n$");
  // Nothing else runs on the way out.
  EXPECT_EXIT(
      {
        std::atexit(ExitHandlerMustNotRun);
        Fatal("bye");
      },
      ::testing::ExitedWithCode(1), "^[0-9/]{10} [0-9:]{8} bye\n$");
}

}  // namespace
}  // namespace platform::log
