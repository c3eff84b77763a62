/*
 * Turns text into integers and booleans, telling malformed text from numbers that do not fit.
 * ParseInt64 strips the sign and leaves the digits to ParseUint64, then checks the signed limits.
 * The out value is written only on success.
 */
#include "platform/base/parse.h"

#include <limits>

namespace platform {
namespace {

// Only letters land in 'a' to 'z' after this, so callers can test that range directly.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Holds the class of the last character: '^' at the start, '0' for a digit or base prefix, '_'
  // for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

ParseStatus ParseUint64(std::string_view s, int base, uint64_t* out) {
  if (s.empty()) return ParseStatus::kSyntax;
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  uint64_t b = 10;
  if (base0 && s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      b = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      b = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      b = 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal, so "010" is 8; "0" leaves no digits and gives 0.
      b = 8;
      s.remove_prefix(1);
    }
  }
  // The smallest n for which n * b overflows. In base 10 it is 1844674407370955162; one less still
  // multiplies safely, and adding a digit above 5 then wraps, which the n1 < n test catches.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / b + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    uint64_t d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<uint64_t>(Lower(c) - 'a') + 10;
    } else {
      return ParseStatus::kSyntax;
    }
    if (d >= b) return ParseStatus::kSyntax;
    if (n >= cutoff) return ParseStatus::kRange;
    n *= b;
    const uint64_t n1 = n + d;
    if (n1 < n) return ParseStatus::kRange;
    n = n1;
  }
  // Checked on the whole text, prefix included, so "0x_1" passes while "1__2" and "1_" fail.
  if (underscores && !UnderscoreOK(s0)) return ParseStatus::kSyntax;
  *out = n;
  return ParseStatus::kOk;
}

ParseStatus ParseInt64(std::string_view s, int base, int64_t* out) {
  if (s.empty()) return ParseStatus::kSyntax;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  uint64_t un = 0;
  const ParseStatus st = ParseUint64(s, base, &un);
  if (st != ParseStatus::kOk) return st;
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && un >= cutoff) return ParseStatus::kRange;
  // The negative side reaches one further: -9223372036854775808 is accepted, its positive twin is
  // not.
  if (neg && un > cutoff) return ParseStatus::kRange;
  *out = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  return ParseStatus::kOk;
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace platform
