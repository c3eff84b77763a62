// The request log: one Common Log Format line per request.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace platform::http {

// Wraps h so that, after h returns, one line
//   host - user [02/Jan/2006:15:04:05 -0700] "GET /target HTTP/1.1" 200 1234
// is written to fd with a single write(2). The time is taken before h runs,
// in local time; the status is 200 unless h set one (the last one set
// counts); the size is the sum of the byte counts h's writes returned, as
// seen at this wrapper's place (compressed bytes when a compressor sits
// inside). The fd is borrowed, not owned; it defaults to standard output.
Handler CommonLog(Handler h, int fd = 1);

// The line without its line end, for request r served at ts.
std::string CommonLogLine(const Request& r, std::chrono::system_clock::time_point ts, int status,
                          int64_t size);

// Escapes s as the request log shows a target: '"' and '\\' get a
// backslash, printable runes stay, \a \b \f \n \r \t \v are named, other
// control bytes become \xHH, other non-printable runes (DEL included)
// \uHHHH or \UHHHHHHHH, bytes of invalid UTF-8 \xHH.
std::string AppendQuoted(std::string_view s);

// "02/Jan/2006:15:04:05 -0700" in local time.
std::string CommonLogTime(std::chrono::system_clock::time_point ts);

// The host part of "host:port" or "[v6]:port"; the whole text when it does
// not split that way.
std::string_view HostWithoutPort(std::string_view hostport);

}  // namespace platform::http
