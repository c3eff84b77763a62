// An indented JSON writer with the exact output of an indenting encoder that
// uses HTML-safe escaping: elements on their own lines, one space after a
// colon, "[]" and "{}" for empty containers, no trailing newline.
//
// The writer appends to one std::string; it does not check that calls form a
// valid document (a key outside an object, unbalanced ends).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends s as a JSON string literal: '"' and '\' escaped with a backslash;
// \n \r \t as such; other bytes below 0x20 as \u00XX (lower-case hex); '<',
// '>' and '&' as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028 \u2029;
// every byte of an invalid UTF-8 sequence as \ufffd; everything else (DEL
// included) raw.
void AppendString(std::string& out, std::string_view s);

// Appends the decimal text of v.
void AppendInt(std::string& out, int64_t v);

class IndentWriter {
 public:
  // Writes into out at nesting depth `depth` (0 for a document of its own),
  // indenting each level with `indent` after a newline and `prefix`.
  explicit IndentWriter(std::string& out, int depth = 0, std::string_view prefix = "",
                        std::string_view indent = "    ");

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next value call writes its value.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool b);
  void Null();

  // Key followed by a value.
  void Member(std::string_view key, std::string_view s) {
    Key(key);
    String(s);
  }
  void Member(std::string_view key, const char* s) {
    Key(key);
    String(s);
  }
  void Member(std::string_view key, int64_t v) {
    Key(key);
    Int(v);
  }
  void MemberBool(std::string_view key, bool b) {
    Key(key);
    Bool(b);
  }

  std::string& out() { return out_; }

 private:
  void BeforeValue();
  void EndContainer(char close);
  void Newline(size_t depth);

  std::string& out_;
  std::string prefix_;
  std::string indent_;
  size_t base_depth_;
  // One entry per open container: whether it holds an element yet.
  std::vector<bool> has_elems_;
  bool after_key_ = false;
};

}  // namespace platform::json
