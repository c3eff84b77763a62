// The process log: one line per call on standard error, "2006/01/02 15:04:05 "
// in local time, then the message, a line end added when it lacks one,
// written with a single write(2) so lines from many threads never mix.
#pragma once

#include <string>
#include <string_view>

namespace platform::log {

// Writes one process log line.
void Print(std::string_view message);
// printf-style Print.
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes the line, then ends the process at once with status 1 (_exit: no
// destructors or atexit handlers run, from whichever thread calls it).
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The header for a moment: "2006/01/02 15:04:05 " in local time.
std::string_view FormatHeader(long long unix_seconds, char (&buf)[32]);

// A leveled logger with a module name. Lines have exactly the process log's
// form: neither level nor module is printed, and every level is written.
class Logger {
 public:
  explicit Logger(std::string_view module) : module_(module) {}  // copies the name
  std::string_view Module() const { return module_; }
  void Debugf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Infof(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Warningf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
  void Errorf(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));

 private:
  std::string module_;
};

}  // namespace platform::log
