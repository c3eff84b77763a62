/*
 * Judges a media type by trying an ordered table of signatures against the start of the data.
 * DetectContentType cuts the input to the sniffing limit, counts its leading whitespace once and
 * hands both to Match for one table entry after another; the first entry that fits decides. Match
 * picks the comparison by the entry's kind. The table is constant, so a result depends on the
 * input alone.
 */
#include "platform/http/sniff.h"

#include <cstdint>

namespace platform::http {

namespace {

using u8 = unsigned char;

bool IsWS(u8 b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// A tag name must be followed by one of these two bytes; a newline or a further letter after the
// name means no match.
bool IsTT(u8 b) { return b == ' ' || b == '>'; }

enum class Kind { kExact, kMasked, kHtml, kMp4, kText };

struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // kMasked only; same length as pat
  // Read for kMasked only: kExact compares from byte 0 whatever this says, and kHtml and kText
  // start past the whitespace regardless.
  bool skip_ws;
  const char* ct;
};

// sizeof counts the literal's final NUL, hence the minus one. A view built from a plain pointer
// would stop at the first NUL and leave the icon pattern 00 00 01 00 empty.
#define SV(s) std::string_view(s, sizeof(s) - 1)

constexpr const char* kHtml = "text/html; charset=utf-8";

// Order matters: the first match wins, and the text entry must stay last because it would also
// accept printable signatures such as %PDF-. In masked entries a pattern byte must be zero where
// its mask byte is zero, or the entry can never match. Some literals are split because a \x escape
// takes in every hex digit after it, so \x00 written directly before AIFF would swallow the A.
const Sig kSigs[] = {
    {Kind::kHtml, SV("<!DOCTYPE HTML"), {}, true, kHtml},
    {Kind::kHtml, SV("<HTML"), {}, true, kHtml},
    {Kind::kHtml, SV("<HEAD"), {}, true, kHtml},
    {Kind::kHtml, SV("<SCRIPT"), {}, true, kHtml},
    {Kind::kHtml, SV("<IFRAME"), {}, true, kHtml},
    {Kind::kHtml, SV("<H1"), {}, true, kHtml},
    {Kind::kHtml, SV("<DIV"), {}, true, kHtml},
    {Kind::kHtml, SV("<FONT"), {}, true, kHtml},
    {Kind::kHtml, SV("<TABLE"), {}, true, kHtml},
    {Kind::kHtml, SV("<A"), {}, true, kHtml},
    {Kind::kHtml, SV("<STYLE"), {}, true, kHtml},
    {Kind::kHtml, SV("<TITLE"), {}, true, kHtml},
    {Kind::kHtml, SV("<B"), {}, true, kHtml},
    {Kind::kHtml, SV("<BODY"), {}, true, kHtml},
    {Kind::kHtml, SV("<BR"), {}, true, kHtml},
    {Kind::kHtml, SV("<P"), {}, true, kHtml},
    {Kind::kHtml, SV("<!--"), {}, true, kHtml},
    {Kind::kMasked, SV("<?xml"), SV("\xFF\xFF\xFF\xFF\xFF"), true, "text/xml; charset=utf-8"},
    {Kind::kExact, SV("%PDF-"), {}, false, "application/pdf"},
    {Kind::kExact, SV("%!PS-Adobe-"), {}, false, "application/postscript"},
    // Byte order marks.
    {Kind::kMasked, SV("\xFE\xFF\x00\x00"), SV("\xFF\xFF\x00\x00"), false,
     "text/plain; charset=utf-16be"},
    {Kind::kMasked, SV("\xFF\xFE\x00\x00"), SV("\xFF\xFF\x00\x00"), false,
     "text/plain; charset=utf-16le"},
    {Kind::kMasked, SV("\xEF\xBB\xBF\x00"), SV("\xFF\xFF\xFF\x00"), false,
     "text/plain; charset=utf-8"},
    // Images.
    {Kind::kExact, SV("\x00\x00\x01\x00"), {}, false, "image/x-icon"},
    {Kind::kExact, SV("\x00\x00\x02\x00"), {}, false, "image/x-icon"},
    {Kind::kExact, SV("BM"), {}, false, "image/bmp"},
    {Kind::kExact, SV("GIF87a"), {}, false, "image/gif"},
    {Kind::kExact, SV("GIF89a"), {}, false, "image/gif"},
    {Kind::kMasked, SV("RIFF\x00\x00\x00\x00WEBPVP"),
     SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"), false, "image/webp"},
    {Kind::kExact, SV("\x89PNG\x0D\x0A\x1A\x0A"), {}, false, "image/png"},
    {Kind::kExact, SV("\xFF\xD8\xFF"), {}, false, "image/jpeg"},
    // Audio and video, in the order the sniffing rules prescribe.
    {Kind::kMasked,
     SV("FORM\x00\x00\x00\x00"
        "AIFF"),
     SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), false, "audio/aiff"},
    {Kind::kMasked, SV("ID3"), SV("\xFF\xFF\xFF"), false, "audio/mpeg"},
    {Kind::kMasked, SV("OggS\x00"), SV("\xFF\xFF\xFF\xFF\xFF"), false, "application/ogg"},
    {Kind::kMasked, SV("MThd\x00\x00\x00\x06"), SV("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"), false,
     "audio/midi"},
    {Kind::kMasked,
     SV("RIFF\x00\x00\x00\x00"
        "AVI "),
     SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), false, "video/avi"},
    {Kind::kMasked, SV("RIFF\x00\x00\x00\x00WAVE"),
     SV("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"), false, "audio/wave"},
    {Kind::kMp4, {}, {}, false, "video/mp4"},
    {Kind::kExact, SV("\x1A\x45\xDF\xA3"), {}, false, "video/webm"},
    // Fonts: 34 bytes of anything, then "LP".
    {Kind::kMasked,
     SV("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"),
     SV("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"),
     false, "application/vnd.ms-fontobject"},
    {Kind::kExact, SV("\x00\x01\x00\x00"), {}, false, "font/ttf"},
    {Kind::kExact, SV("OTTO"), {}, false, "font/otf"},
    {Kind::kExact, SV("ttcf"), {}, false, "font/collection"},
    {Kind::kExact, SV("wOFF"), {}, false, "font/woff"},
    {Kind::kExact, SV("wOF2"), {}, false, "font/woff2"},
    // Archives.
    {Kind::kExact, SV("\x1F\x8B\x08"), {}, false, "application/x-gzip"},
    {Kind::kExact, SV("PK\x03\x04"), {}, false, "application/zip"},
    {Kind::kExact, SV("Rar!\x1A\x07\x00"), {}, false, "application/x-rar-compressed"},
    {Kind::kExact, SV("Rar!\x1A\x07\x01\x00"), {}, false, "application/x-rar-compressed"},
    {Kind::kExact, SV("\x00\x61\x73\x6D"), {}, false, "application/wasm"},
    {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
};

#undef SV

// Needs first_non_ws to be at most data.size(), since substr throws beyond that; equality, for
// all-whitespace data, gives an empty view.
bool Match(const Sig& s, std::string_view data, size_t first_non_ws) {
  switch (s.kind) {
    case Kind::kExact:
      return data.substr(0, s.pat.size()) == s.pat;
    case Kind::kMasked: {
      if (s.skip_ws) data = data.substr(first_non_ws);
      if (data.size() < s.pat.size()) return false;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        if ((static_cast<u8>(data[i]) & static_cast<u8>(s.mask[i])) != static_cast<u8>(s.pat[i]))
          return false;
      }
      return true;
    }
    case Kind::kHtml: {
      data = data.substr(first_non_ws);
      // The extra byte is the terminator read below, so a tag that ends the data does not match.
      if (data.size() < s.pat.size() + 1) return false;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        u8 b = static_cast<u8>(s.pat[i]);
        u8 db = static_cast<u8>(data[i]);
        // Clearing bit 0x20 folds lower case to upper, h (0x68) to H (0x48). Only letters in the
        // pattern get this, so the 1 in H1 must match exactly.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return false;
      }
      return IsTT(static_cast<u8>(data[s.pat.size()]));
    }
    case Kind::kMp4: {
      if (data.size() < 12) return false;
      uint32_t box = (uint32_t{static_cast<u8>(data[0])} << 24) |
                     (uint32_t{static_cast<u8>(data[1])} << 16) |
                     (uint32_t{static_cast<u8>(data[2])} << 8) | uint32_t{static_cast<u8>(data[3])};
      // The whole box must lie within the data, already cut to 512 bytes; this also keeps the
      // substr calls in the loop in range.
      if (data.size() < box || box % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      // A box of 24 bytes is checked at offsets 8, 16 and 20. A length of 8 or less, zero
      // included, skips the loop and gives no match.
      for (size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the major brand's version number
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Kind::kText:
      // Where char is signed, bytes from 0x80 up would be negative and fail the first test, hence
      // u8. ESC (0x1B) passes. An empty rest passes too, which makes empty or all-whitespace input
      // plain text.
      for (u8 b : data.substr(first_non_ws)) {
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F))
          return false;
      }
      return true;
  }
  return false;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first_non_ws = 0;
  while (first_non_ws < data.size() && IsWS(static_cast<u8>(data[first_non_ws]))) ++first_non_ws;
  for (const Sig& s : kSigs) {
    if (Match(s, data, first_non_ws)) return s.ct;
  }
  // Reached only when the text entry has also refused, because of a binary control byte.
  return "application/octet-stream";
}

}  // namespace platform::http
