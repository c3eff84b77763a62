/*
 * Builds JSON text by appending to a string the caller owns. AppendString scans its input once and
 * copies stretches of unescaped bytes in bulk, breaking off only where an escape must go in.
 * IndentWriter lays out documents around it: every value or key first passes through BeforeValue,
 * which writes the comma and the new line. A stack with one flag per open container tells whether
 * a comma is due and, by its size, how far to indent.
 */
#include "platform/json/json.h"

#include <charconv>

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied unchanged: printable ASCII except '"', '\\',
// '<', '>', '&'. (DEL is written raw as well.)
struct SafeTable {
  bool safe[256];
  constexpr SafeTable() : safe() {
    for (int c = 0; c < 256; ++c) {
      safe[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there do not start one. s[i] is >= 0x80.
size_t ValidSequence(std::string_view s, size_t i, uint32_t* rune) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  const size_t n = s.size() - i;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII; they and
  // stray continuation bytes fall through to the final 0.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    *rune = (uint32_t(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (n < 3) return 0;
    const unsigned char c1 = b(i + 1);
    // After 0xE0 a second byte below 0xA0 would encode a value under 0x800, which belongs in two
    // bytes.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80) return 0;
    *rune = (uint32_t(c0 & 0x0F) << 12) | (uint32_t(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (n < 4) return 0;
    const unsigned char c1 = b(i + 1);
    // The second byte alone decides the range: 0x90 after 0xF0 keeps out values under 0x10000, and
    // 0x8F after 0xF4 stops at 0x10FFFF.
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (c1 < lo || c1 > hi || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    *rune = (uint32_t(c0 & 0x07) << 18) | (uint32_t(c1 & 0x3F) << 12) |
            (uint32_t(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;  // start of the pending run of raw bytes
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          // Only controls and '<', '>', '&' get here, all below 0x80, so the first two hex digits
          // are always 00; '<' is 0x3C and gives 3 and c.
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    uint32_t rune = 0;
    const size_t len = ValidSequence(s, i, &rune);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append("\\ufffd");
      // Skips one byte, not a whole sequence, so what follows is examined afresh: FF C3 A9 yields
      // one replacement and then keeps C3 A9.
      ++i;
      start = i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out.append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    // A valid sequence joins the pending run; start stays put until an escape or the end flushes
    // it.
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendInt(std::string& out, int64_t v) {
  // The longest value, the int64 minimum, takes 20 characters, so the conversion always fits. No
  // terminator is written, hence the append up to r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

IndentWriter::IndentWriter(std::string& out, int depth, std::string_view prefix,
                           std::string_view indent)
    : out_(out), prefix_(prefix), indent_(indent), base_depth_(depth < 0 ? 0 : depth) {}

void IndentWriter::Newline(size_t depth) {
  out_.push_back('\n');
  out_.append(prefix_);
  for (size_t d = 0; d < depth; ++d) out_.append(indent_);
}

void IndentWriter::BeforeValue() {
  // Key already wrote the comma and line start, so its value follows on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_elems_.empty()) return;  // a top-level value
  if (has_elems_.back()) out_.push_back(',');
  has_elems_.back() = true;
  Newline(base_depth_ + has_elems_.size());
}

void IndentWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_elems_.push_back(false);
}

void IndentWriter::EndContainer(char close) {
  const bool any = has_elems_.back();
  // Needs an open container. Popping first puts the closing bracket one level out, level with the
  // line that opened it.
  has_elems_.pop_back();
  if (any) Newline(base_depth_ + has_elems_.size());
  out_.push_back(close);
}

void IndentWriter::EndObject() { EndContainer('}'); }

void IndentWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_elems_.push_back(false);
}

void IndentWriter::EndArray() { EndContainer(']'); }

void IndentWriter::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.append(": ");
  after_key_ = true;
}

void IndentWriter::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void IndentWriter::Int(int64_t v) {
  BeforeValue();
  AppendInt(out_, v);
}

void IndentWriter::Bool(bool b) {
  BeforeValue();
  out_.append(b ? "true" : "false");
}

void IndentWriter::Null() {
  BeforeValue();
  out_.append("null");
}

}  // namespace platform::json
