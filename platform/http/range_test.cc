/*
 * Runs ParseRange over a table of Range header values and body sizes, comparing either the exact
 * list of ranges or the error text and kind, then checks how a range prints as a Content-Range
 * value.
 */
#include "platform/http/range.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::http {
namespace {

struct RangeCase {
  const char* header;
  int64_t size;
  // Each entry is an offset and a length, not a first and last byte: "0-4" gives {0, 5}.
  std::vector<HttpRange> want;
  const char* err;  // "" for success
};

TEST(ParseRange, Table) {
  const char* kInvalid = "invalid range";
  const char* kNoOverlap = "invalid range: failed to overlap";
  // A suffix counts back from the size, so "-3" of 10 bytes starts at 10 - 3 = 7, and "-20" is
  // clamped to the whole body. A range that starts at or past the end is dropped; the overlap
  // error comes only when none of the requested ranges survives.
  const RangeCase cases[] = {
      {"", 10, {}, ""},
      {"bytes=", 10, {}, ""},
      {"bytes=,, ,", 10, {}, ""},
      {"bytes=0-4", 10, {{0, 5}}, ""},
      {"bytes=2-", 10, {{2, 8}}, ""},
      {"bytes=-3", 10, {{7, 3}}, ""},
      {"bytes=-0", 10, {{10, 0}}, ""},
      {"bytes=-20", 10, {{0, 10}}, ""},
      {"bytes=5-100", 10, {{5, 5}}, ""},
      {"bytes=9-9", 10, {{9, 1}}, ""},
      {"bytes= 0-1 ,\t3-4\r\n", 10, {{0, 2}, {3, 2}}, ""},
      {"bytes=0 - 1", 10, {{0, 2}}, ""},
      {"bytes=4-5,0-1,4-5", 10, {{4, 2}, {0, 2}, {4, 2}}, ""},
      {"bytes=+2-+3", 10, {{2, 2}}, ""},
      {"bytes=-+3", 10, {{7, 3}}, ""},
      {"bytes=10-", 10, {}, kNoOverlap},
      {"bytes=10-20,30-40", 10, {}, kNoOverlap},
      {"bytes=10-abc", 10, {}, kNoOverlap},  // dropped before the end is read
      {"bytes=10-20,0-0", 10, {{0, 1}}, ""},
      {"bytes=0-", 0, {}, kNoOverlap},
      {"bytes=-5", 0, {{0, 0}}, ""},
      {"Bytes=0-1", 10, {}, kInvalid},
      {"bytes 0-1", 10, {}, kInvalid},
      {"items=0-1", 10, {}, kInvalid},
      {"bytes=5", 10, {}, kInvalid},
      {"bytes=-", 10, {}, kInvalid},
      {"bytes=--5", 10, {}, kInvalid},
      {"bytes=-5-", 10, {}, kInvalid},
      {"bytes=5-4", 10, {}, kInvalid},
      {"bytes=5--6", 10, {}, kInvalid},
      {"bytes=a-5", 10, {}, kInvalid},
      {"bytes=-1-5", 10, {}, kInvalid},
      {"bytes=0-1x", 10, {}, kInvalid},
      {"bytes=0-1,x", 10, {}, kInvalid},
      {"bytes=99999999999999999999-", 10, {}, kInvalid},
      {"bytes=0-99999999999999999999", 10, {}, kInvalid},
      {"bytes=0-9223372036854775807", 10, {{0, 10}}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseRange(c.header, c.size);
    if (*c.err) {
      ASSERT_FALSE(got.ok()) << c.header;
      EXPECT_EQ(got.error().message(), c.err) << c.header;
      // Compares pointers, not text; this works because the table stores kNoOverlap itself.
      EXPECT_EQ(got.error().Is(kNoOverlapKind), c.err == kNoOverlap) << c.header;
    } else {
      ASSERT_TRUE(got.ok()) << c.header << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.header;
    }
  }
}

TEST(ParseRange, ContentRangeIsInclusive) {
  // The last byte is offset + length - 1, here 0 + 5 - 1 = 4.
  EXPECT_EQ((HttpRange{0, 5}).ContentRange(10), "bytes 0-4/10");
  EXPECT_EQ((HttpRange{9, 1}).ContentRange(10), "bytes 9-9/10");
}

}  // namespace
}  // namespace platform::http
