// Byte ranges of the "Range" request header (RFC 7233).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

struct HttpRange {
  int64_t start = 0;
  int64_t length = 0;

  // "bytes <first>-<last>/<size>".
  std::string ContentRange(int64_t size) const;
  bool operator==(const HttpRange&) const = default;
};

// The error kind of "invalid range: failed to overlap": every range began at
// or after the end of the content.
inline constexpr std::string_view kNoOverlapKind = "http.RangeNoOverlap";

// Parses a "Range" header value against content of the given size.
// Empty header or "bytes=" with no range in it: no ranges and no error.
// Errors: "invalid range" for bad syntax; "invalid range: failed to overlap"
// (kind kNoOverlapKind) when ranges were given but none starts before size.
// Ranges are returned in the order given, unmerged; ends past the content
// are cut to it and suffix lengths beyond it mean the whole content.
Result<std::vector<HttpRange>> ParseRange(std::string_view s, int64_t size);

// The sum of the ranges' lengths.
int64_t SumRangesSize(const std::vector<HttpRange>& ranges);

// Trims the blanks HTTP allows around header tokens (space, tab, CR, LF).
std::string_view TrimHttpSpace(std::string_view s);

}  // namespace platform::http
