/*
 * Checks the number and bool parsers at the edges of their syntax and range. The signed table
 * pairs a text and base with the expected status and value, so decimal and prefixed forms run
 * through one loop. The unsigned and bool tests are plain lists of calls. The tests share no
 * mutable state, so their order does not matter.
 */
#include "platform/base/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace platform {
namespace {

// The limits are not symmetric: 9223372036854775808 is out of range without a sign but is exactly
// kMin after a minus.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseInt64Test, Table) {
  struct Case {
    std::string in;
    int base;
    ParseStatus want;
    // Compared only when want is kOk; the failing rows hold 0 as filler.
    int64_t value;
  } cases[] = {
      // Decimal: a sign, then digits only.
      {"0", 10, ParseStatus::kOk, 0},
      {"+17", 10, ParseStatus::kOk, 17},
      {"-1", 10, ParseStatus::kOk, -1},
      {"007", 10, ParseStatus::kOk, 7},
      {"9223372036854775807", 10, ParseStatus::kOk, kMax},
      {"-9223372036854775808", 10, ParseStatus::kOk, kMin},
      {"9223372036854775808", 10, ParseStatus::kRange, 0},
      {"-9223372036854775809", 10, ParseStatus::kRange, 0},
      {"18446744073709551616", 10, ParseStatus::kRange, 0},
      // The digit that overflows decides, as strconv has it.
      {"99999999999999999999x", 10, ParseStatus::kRange, 0},
      {"", 10, ParseStatus::kSyntax, 0},
      {"+", 10, ParseStatus::kSyntax, 0},
      {"-", 10, ParseStatus::kSyntax, 0},
      {"+-1", 10, ParseStatus::kSyntax, 0},
      {" 1", 10, ParseStatus::kSyntax, 0},
      {"1 ", 10, ParseStatus::kSyntax, 0},
      {"12abc", 10, ParseStatus::kSyntax, 0},
      {"0x10", 10, ParseStatus::kSyntax, 0},
      {"1_000", 10, ParseStatus::kSyntax, 0},
      {"1e3", 10, ParseStatus::kSyntax, 0},
      // Base 0: the prefix chooses; underscores between digits.
      {"0x1F", 0, ParseStatus::kOk, 31},
      {"0X_1f", 0, ParseStatus::kOk, 31},
      {"-0b101", 0, ParseStatus::kOk, -5},
      {"0o17", 0, ParseStatus::kOk, 15},
      {"010", 0, ParseStatus::kOk, 8},
      {"0", 0, ParseStatus::kOk, 0},
      {"1_000", 0, ParseStatus::kOk, 1000},
      {"0x", 0, ParseStatus::kSyntax, 0},
      {"09", 0, ParseStatus::kSyntax, 0},
      {"_1", 0, ParseStatus::kSyntax, 0},
      {"1_", 0, ParseStatus::kSyntax, 0},
      {"1__0", 0, ParseStatus::kSyntax, 0},
      {"0x8000000000000000", 0, ParseStatus::kRange, 0},
      {"-0x8000000000000000", 0, ParseStatus::kOk, kMin},
  };
  for (const Case& c : cases) {
    // No row expects 42 as a value, so finding it again after a failed parse shows that the output
    // was left alone.
    int64_t got = 42;
    EXPECT_EQ(ParseInt64(c.in, c.base, &got), c.want) << c.in << " base " << c.base;
    EXPECT_EQ(got, c.want == ParseStatus::kOk ? c.value : 42) << c.in << " base " << c.base;
  }
}

// The hex limit falls between digits: sixteen f digits fill 64 bits exactly, while a 1 followed by
// sixteen zeros needs a 65th.
TEST(ParseUint64Test, NoSignAndTheFullRange) {
  uint64_t got = 0;
  EXPECT_EQ(ParseUint64("18446744073709551615", 10, &got), ParseStatus::kOk);
  EXPECT_EQ(got, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint64("18446744073709551616", 10, &got), ParseStatus::kRange);
  EXPECT_EQ(ParseUint64("0xffffffffffffffff", 0, &got), ParseStatus::kOk);
  EXPECT_EQ(ParseUint64("0x10000000000000000", 0, &got), ParseStatus::kRange);
  // Signs belong to the signed parser, so even a plus before a valid digit is a syntax error here.
  EXPECT_EQ(ParseUint64("+1", 10, &got), ParseStatus::kSyntax);
  EXPECT_EQ(ParseUint64("-1", 0, &got), ParseStatus::kSyntax);
}

TEST(ParseBoolTest, ExactlyTheTwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(s), std::optional<bool>(true)) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(s), std::optional<bool>(false)) << s;
  }
  // tRUE and TrUe rule out a case-insensitive match, and the leading space shows that nothing is
  // trimmed.
  for (const char* s : {"", "yes", "tRUE", "TrUe", " true", "2", "on"}) {
    EXPECT_EQ(ParseBool(s), std::nullopt) << s;
  }
}

}  // namespace
}  // namespace platform
