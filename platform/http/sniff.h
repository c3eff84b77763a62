// Content sniffing: the media type of a body judged from its first bytes.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The number of leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// Returns the media type of data by the WHATWG MIME sniffing rules, as Go's
// http.DetectContentType does: only the first 512 bytes count; the result is
// always a valid media type, "application/octet-stream" when nothing else
// fits. Empty input is "text/plain; charset=utf-8".
std::string DetectContentType(std::string_view data);

}  // namespace platform::http
