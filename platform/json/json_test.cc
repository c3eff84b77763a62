/*
 * Checks the JSON escaping and the indented layout by comparing whole output strings. Both main
 * tests are tables: escape cases pair an input with its literal, and document cases hold a
 * function that drives a fresh IndentWriter. Two further tests cover a writer that continues
 * existing text and one with its own prefix and indent.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace platform::json {
namespace {

std::string Quoted(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(AppendStringTest, Escapes) {
  // Some literals are split after a hex escape because the letter that follows would be read as
  // another hex digit. The controls case passes its length, since its leading zero byte would
  // otherwise end the string.
  const std::vector<EscapeCase> cases = {
      {"empty", "", R"("")"},
      {"plain", "sdb1 /dev/x-y_z", R"("sdb1 /dev/x-y_z")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls lower-case hex", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       R"("\u0000\u0001\u0008\u000c\u001b\u001f")"},
      {"html-safe", "<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"DEL raw",
       "a\x7f"
       "b",
       "\"a\x7f"
       "b\""},
      {"valid multibyte raw", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"lone continuation byte",
       "a\x80"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence: each byte replaced", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"overlong encoding", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid byte then valid rune", "\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
      {"0xfe 0xff", "\xfe\xff", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quoted(c.in), c.want) << c.name;
  }
}

struct DocCase {
  const char* name;
  // Makes the calls for one document; the loop supplies the writer and compares the string
  // afterwards.
  std::function<void(IndentWriter&)> write;
  std::string want;
};

TEST(IndentWriterTest, Documents) {
  const std::vector<DocCase> cases = {
      {"empty object",
       [](IndentWriter& w) {
         w.BeginObject();
         w.EndObject();
       },
       "{}"},
      {"empty array",
       [](IndentWriter& w) {
         w.BeginArray();
         w.EndArray();
       },
       "[]"},
      {"scalar", [](IndentWriter& w) { w.Int(-5); }, "-5"},
      {"the usual example",
       [](IndentWriter& w) {
         w.BeginObject();
         w.Member("a", int64_t{1});
         w.Key("b");
         w.BeginArray();
         // Closing at once leaves the array's flag false, so no line break comes between the
         // brackets.
         w.EndArray();
         w.Key("c");
         w.BeginObject();
         w.EndObject();
         w.Key("d");
         w.BeginArray();
         // Two containers are open here, so the numbers get two indents, eight spaces.
         w.Int(1);
         w.Int(2);
         w.EndArray();
         w.EndObject();
       },
       "{\n    \"a\": 1,\n    \"b\": [],\n    \"c\": {},\n    \"d\": [\n        1,\n        2\n    "
       "]\n}"},
      {"array of objects",
       [](IndentWriter& w) {
         w.BeginArray();
         w.BeginObject();
         w.MemberBool("t", true);
         w.MemberBool("f", false);
         w.Key("n");
         w.Null();
         w.EndObject();
         // The second object takes its comma and line from the outer array, whose flag the first
         // object set.
         w.BeginObject();
         w.EndObject();
         w.EndArray();
       },
       "[\n    {\n        \"t\": true,\n        \"f\": false,\n        \"n\": null\n    },\n    "
       "{}\n]"},
      {"keys are escaped",
       [](IndentWriter& w) {
         w.BeginObject();
         w.Member("<k>", "v&");
         w.EndObject();
       },
       "{\n    \"\\u003ck\\u003e\": \"v\\u0026\"\n}"},
      {"int64 extremes",
       [](IndentWriter& w) {
         w.BeginArray();
         // The minimum has no positive counterpart in int64_t, so code that negated before
         // printing would fail here.
         w.Int(std::numeric_limits<int64_t>::min());
         w.Int(std::numeric_limits<int64_t>::max());
         w.Int(0);
         w.EndArray();
       },
       "[\n    -9223372036854775808,\n    9223372036854775807,\n    0\n]"},
  };
  for (const auto& c : cases) {
    std::string out;
    IndentWriter w(out);
    c.write(w);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// A writer started at depth 1 continues a document whose caller already wrote
// the element's own newline and indentation.
TEST(IndentWriterTest, NestedStartDepthAndAppend) {
  std::string out = "[\n    ";
  IndentWriter w(out, 1);
  // No container is open in this writer yet, so the brace goes out with no comma or newline. The
  // member then lands at depth 1 + 1, eight spaces, and the closing brace at depth 1, four.
  w.BeginObject();
  w.Member("x", "y");
  w.EndObject();
  out += "\n]";
  EXPECT_EQ(out, "[\n    {\n        \"x\": \"y\"\n    }\n]");
}

TEST(IndentWriterTest, PrefixAndIndent) {
  std::string out;
  // The prefix follows each newline the writer makes, so the opening bracket has none: the element
  // line starts with ">" and a tab, the closing line with ">" alone.
  IndentWriter w(out, 0, ">", "\t");
  w.BeginArray();
  w.String("a");
  w.EndArray();
  EXPECT_EQ(out, "[\n>\t\"a\"\n>]");
}

}  // namespace
}  // namespace platform::json
