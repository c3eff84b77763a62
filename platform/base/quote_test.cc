/*
 * Checks quoting, the printable test and errno texts against fixed expected strings. The quoting
 * table runs from plain text through controls and unprintable code points to malformed UTF-8, and
 * compares whole results. IsPrint is also called directly, which reaches values that decoding
 * cannot produce. The last test covers how an error message is put together from a prefix and an
 * errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace platform {
namespace {

struct QuoteCase {
  const char* name;
  // A std::string rather than a C string, so a case can hold a NUL byte; that case passes its
  // length explicitly, or the text would end at the first byte.
  std::string in;
  std::string want;
};

// Expected texts are those of Go's strconv.Quote with Unicode 13.0 tables.
const QuoteCase kQuoteCases[] = {
    {"empty", "", R"("")"},
    {"plain", "hello, world", R"("hello, world")"},
    {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
    {"single quote kept", "it's", R"("it's")"},
    {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {"other controls", std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
    {"DEL", "\x7f", R"("\x7f")"},
    {"C1 control", "\xc2\x85", R"("\u0085")"},
    {"NBSP", "\xc2\xa0", R"("\u00a0")"},
    {"inverted exclamation", "\xc2\xa1", "\"\xc2\xa1\""},
    {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
    {"latin-1 letters", "caf\xc3\xa9 \xc3\xbf", "\"caf\xc3\xa9 \xc3\xbf\""},
    {"zero width space", "\xe2\x80\x8b", R"("\u200b")"},
    {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
    {"BOM", "\xef\xbb\xbf", R"("\ufeff")"},
    {"ideographic space", "\xe3\x80\x80", R"("\u3000")"},
    {"CJK", "\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
    {"valid U+FFFD kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
    {"unassigned BMP", "\xef\xbf\xbe", R"("\ufffe")"},
    {"private use", "\xee\x80\x80", R"("\ue000")"},
    {"astral emoji", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    // U+1F972 was assigned in Unicode 13.0, U+1FAE0 only in 14.0.
    {"astral, Unicode 13", "\xf0\x9f\xa5\xb2", "\"\xf0\x9f\xa5\xb2\""},
    {"astral, Unicode 14", "\xf0\x9f\xab\xa0", R"("\U0001fae0")"},
    {"astral tag char", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
    {"plane 16 private use", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
    {"invalid lone byte", "a\xffz", R"("a\xffz")"},
    {"invalid continuation", "\x80", R"("\x80")"},
    {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
    {"overlong slash", "\xc0\xaf", R"("\xc0\xaf")"},
    {"overlong 3-byte", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
    {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"bad byte then valid", "\xe2(\xe2\x82\xac", "\"\\xe2(\xe2\x82\xac\""},
    {"error text", "open /x: no such file or directory", R"("open /x: no such file or directory")"},
};

// Malformed sequences are escaped byte by byte: the truncated e2 82 gives two escapes. In the
// bad-byte case only e2 is escaped, and the parenthesis and euro sign after it survive, which
// shows that decoding resumes one byte later.
TEST(QuoteTest, MatchesGoQuoting) {
  for (const auto& c : kQuoteCases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.name;
  }
}

// The values sit on both sides of range edges, such as 0x7E and 0x7F. -1 is what DecodeRune
// returns for bad input, 0xD800 is a surrogate, and 0x110000 lies just past the last code point;
// none of them may match a range.
TEST(QuoteTest, IsPrintBoundaries) {
  struct {
    int32_t r;
    bool want;
  } cases[] = {
      {-1, false},      {0x1F, false},   {0x20, true},      {0x7E, true},      {0x7F, false},
      {0xA0, false},    {0xA1, true},    {0xAD, false},     {0xAE, true},      {0x0378, false},
      {0x2028, false},  {0x2029, false}, {0xFEFF, false},   {0xD800, false},   {0x1F972, true},
      {0x1FAE0, false}, {0x20000, true}, {0x10FFFF, false}, {0x110000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << c.r;
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The texts start in lower case, so they read well after a prefix. An empty prefix also drops the
// colon and space, leaving the bare errno text.
TEST(ErrnoTextTest, SpelledAsGoDoes) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(Error::FromErrno("open /x", ENOENT).message(), "open /x: no such file or directory");
  EXPECT_EQ(Error::FromErrno("", EBUSY).message(), "device or resource busy");
}

}  // namespace
}  // namespace platform
