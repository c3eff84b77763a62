// Helpers for the pipeline's tests: reading what the process log wrote and
// waiting for conditions reached by other threads.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace replicator::testing_util {

// Sends standard error to a temporary file while alive; Text() reads what
// was written so far, any number of times.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/pipeline-stderr-XXXXXX";
    fd_ = ::mkstemp(tmpl);
    ::unlink(tmpl);
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fd_);
  }
  std::string Text() const {
    std::string out;
    char buf[8192];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  // Number of lines ending with text (after the date and time).
  int CountLines(const std::string& text) const {
    std::string all = Text();
    int count = 0;
    size_t start = 0;
    while (start < all.size()) {
      size_t end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(start, end - start);
      if (line.size() >= text.size() + 20 && line.compare(20, std::string::npos, text) == 0)
        ++count;
      start = end + 1;
    }
    return count;
  }

 private:
  int fd_ = -1;
  int saved_ = -1;
};

// Polls pred until it holds or the timeout passes; returns its last value.
inline bool WaitUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace replicator::testing_util
