// Helpers for end-to-end tests: where the built programs are, running one as
// a child process, and matching process log lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace e2e {

// The path of a built program: $VANTOR_BIN_DIR/<name>.
inline std::string BinPath(const std::string& name) {
  const char* dir = std::getenv("VANTOR_BIN_DIR");
  return std::string(dir ? dir : "bin") + "/" + name;
}

struct ProgramResult {
  std::string out;
  std::string err;
  int status = -1;
};

// Runs a program to its end with the given arguments, stdin from /dev/null,
// both output streams captured.
inline ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  auto o = platform::process::Run(argv, {.stderr_mode = platform::process::Stderr::kCapture});
  return {std::move(o.out), std::move(o.err), o.exit_status};
}

// Splits text into lines without their line ends.
inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// The message of a process log line: the line without its
// "YYYY/MM/DD hh:mm:ss " prefix; a failure when the prefix is missing.
inline ::testing::AssertionResult LogMessage(const std::string& line, std::string* message) {
  static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::smatch m;
  if (!std::regex_search(line, m, kPrefix)) {
    return ::testing::AssertionFailure() << "no log prefix: " << line;
  }
  *message = line.substr(static_cast<size_t>(m.length(0)));
  return ::testing::AssertionSuccess();
}

// A fresh directory under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vantor-e2e-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace e2e
