/*
 * Formats a message, puts a local-time header before it and writes the result straight to standard
 * error. The printf-style functions and the Logger levels all expand their arguments first and
 * then go through Print, and the fatal ones end the process after it.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/base/format.h"

namespace platform::log {

std::string_view FormatHeader(long long unix_seconds, char (&buf)[32]) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm;
  localtime_r(&t, &tm);
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The view points into buf, so it is good only as long as the caller's array.
  return std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

void Print(std::string_view message) {
  char hb[32];
  std::string line(FormatHeader(static_cast<long long>(::time(nullptr)), hb));
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A short write goes on from where it stopped, and an interrupted one is retried; on other
    // errors the rest of the line is dropped.
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Print(s);
}

void Fatal(std::string_view message) {
  // Print leaves nothing in a stdio buffer, so _exit can't lose the line.
  Print(message);
  ::_exit(1);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VSprintf(fmt, ap);
  va_end(ap);
  Fatal(s);
}

#define VANTOR_LOGGER_LEVEL(name)                 \
  void Logger::name(const char* fmt, ...) const { \
    va_list ap;                                   \
    va_start(ap, fmt);                            \
    std::string s = VSprintf(fmt, ap);            \
    va_end(ap);                                   \
    Print(s);                                     \
  }
VANTOR_LOGGER_LEVEL(Debugf)
VANTOR_LOGGER_LEVEL(Infof)
VANTOR_LOGGER_LEVEL(Warningf)
VANTOR_LOGGER_LEVEL(Errorf)
#undef VANTOR_LOGGER_LEVEL

}  // namespace platform::log
