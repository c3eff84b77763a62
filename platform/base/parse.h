// Number and bool syntax as Go's strconv reads it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// How a parse ended: a value, a text that is no number (syntax), or a number
// that does not fit (range).
enum class ParseStatus { kOk, kSyntax, kRange };

// strconv.ParseUint(s, base, 64). base 10: decimal digits only, no sign.
// base 0: the base from the prefix ("0x"/"0X" hex, "0b"/"0B" binary,
// "0o"/"0O" or a lone leading "0" octal, else decimal) and underscores
// between digits or after the prefix. Any other base is taken as 10. A
// range error is reported at the digit that overflows, as strconv does, even
// when a later byte is no digit. *out is set only on kOk.
ParseStatus ParseUint64(std::string_view s, int base, uint64_t* out);

// strconv.ParseInt(s, base, 64): an optional "+" or "-", then ParseUint64's
// syntax; the result within int64.
ParseStatus ParseInt64(std::string_view s, int base, int64_t* out);

// strconv.ParseBool: "1", "t", "T", "TRUE", "true", "True" are true; "0",
// "f", "F", "FALSE", "false", "False" are false; any other text is nullopt.
std::optional<bool> ParseBool(std::string_view s);

}  // namespace platform
