/*
 * Turns a Range header value into start and length pairs that fit the content, and formats such a
 * pair for the answer. ParseRange walks the comma-separated list once, skipping blank items; a
 * syntax error ends the parse at once, while a range past the end is only remembered, since
 * another one may still fit.
 */
#include "platform/http/range.h"

#include <limits>

#include "platform/base/parse.h"

namespace platform::http {

std::string HttpRange::ContentRange(int64_t size) const {
  // The last position is inclusive: start 299990 and length 10 end at 299999.
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
         std::to_string(size);
}

std::string_view TrimHttpSpace(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

// strconv.ParseInt(s, 10, 64) without its error.
bool ParseDecimal(std::string_view s, int64_t* out) {
  return platform::ParseInt64(s, 10, out) == platform::ParseStatus::kOk;
}

}  // namespace

int64_t SumRangesSize(const std::vector<HttpRange>& ranges) {
  int64_t sum = 0;
  for (const auto& r : ranges) sum += r.length;
  return sum;
}

Result<std::vector<HttpRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<HttpRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  auto invalid = [] { return Error::New("invalid range"); };
  if (s.substr(0, kPrefix.size()) != kPrefix) return invalid();
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  for (;;) {
    size_t comma = s.find(',');
    std::string_view ra = TrimHttpSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return invalid();
      std::string_view start = TrimHttpSpace(ra.substr(0, dash));
      std::string_view end = TrimHttpSpace(ra.substr(dash + 1));
      HttpRange r;
      bool keep = true;
      if (start.empty()) {
        // A suffix: the last N bytes.
        int64_t n;
        // Turns away "-" without a number and a doubled dash such as "--5".
        if (end.empty() || end[0] == '-') return invalid();
        if (!ParseDecimal(end, &n) || n < 0) return invalid();
        // With size 300, "-500" becomes start 0 and length 300.
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
      } else {
        int64_t first;
        if (!ParseDecimal(start, &first) || first < 0) return invalid();
        // Dropped, not refused: with size 300, "bytes=500-,0-9" still yields 0-9.
        if (first >= size) {
          no_overlap = true;
          keep = false;
        } else {
          r.start = first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            int64_t last;
            if (!ParseDecimal(end, &last) || r.start > last) return invalid();
            // Cut to the last valid position: with size 300, "290-999" ends at 299 and has length
            // 10.
            if (last >= size) last = size - 1;
            r.length = last - r.start + 1;
          }
        }
      }
      if (keep) ranges.push_back(r);
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // "bytes=," never sets no_overlap, so it returns an empty list without an error.
  if (no_overlap && ranges.empty()) {
    return Error::WithKind("invalid range: failed to overlap", kNoOverlapKind);
  }
  return ranges;
}

}  // namespace platform::http
