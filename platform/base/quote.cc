/*
 * Turns bytes into a double-quoted, escaped text. Quote walks the input one code point at a time:
 * DecodeRune gives the value and width, IsPrint decides whether the bytes are copied as they are,
 * and the rest become escapes. Bytes that are not valid UTF-8 are kept visible as hex escapes, so
 * no input is rejected.
 */
#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/base/format.h"

namespace platform {
namespace {

// Both ends are inclusive. IsPrint does a binary search, so the table must stay sorted and free of
// overlaps.
struct Range {
  uint32_t lo, hi;
};

// Printable code points as of Unicode 13.0.0; see gen_printable.py.
constexpr Range kPrintable[] = {
#include "platform/base/printable_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";

// Pads with leading zeros: 0x85 with 4 digits gives 0085. Bits above digits * 4 are dropped.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

// Needs i < s.size(), as the first byte is read before any length check. Malformed input returns
// -1 with width 1, so the caller can resume at the next byte.
int32_t DecodeRune(std::string_view s, size_t i, size_t* width) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  *width = 1;
  unsigned char c0 = b(0);
  if (c0 < 0x80) return c0;
  size_t n;
  int32_t r;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 could only start overlong forms of ASCII, so two-byte leads begin at C2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    r = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (c0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    unsigned char c = b(k);
    // The narrowed bounds apply to the second byte only; later ones take the full 80 to BF.
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return -1;
    r = (r << 6) | (c & 0x3F);
  }
  *width = n;
  return r;
}

bool IsPrint(int32_t r) {
  if (r < 0) return false;
  uint32_t u = static_cast<uint32_t>(r);
  // Finds the first range that starts above u; only the one before it can hold u.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), u,
                             [](uint32_t v, const Range& rg) { return v < rg.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return u <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    size_t width;
    int32_t r = DecodeRune(s, i, &width);
    if (r < 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    std::string_view bytes = s.substr(i, width);
    i += width;
    // Both characters are printable, so this test must come before IsPrint.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      out += "\\x";
      AppendHex(out, static_cast<uint32_t>(r), 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<uint32_t>(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<uint32_t>(r), 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace platform
