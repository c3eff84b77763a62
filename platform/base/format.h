// Text helpers shared by every package.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// printf-style formatting into a std::string ("%s" takes a const char*; pass
// std::string through .c_str()). Checked by the compiler like printf.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string VSprintf(const char* fmt, va_list ap);

// Quote renders s exactly as Go's %q (strconv.Quote) does: double quotes
// around it, \" and \\ escaped, printable runes as they are, \a \b \f \n \r \t
// \v named, other control bytes and DEL as \xHH, other non-printable runes as
// \uHHHH or \UHHHHHHHH, each byte of invalid UTF-8 as \xHH.
std::string Quote(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: returns the rune and sets *width to its
// length, or returns -1 with *width 1 for an invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF included).
int32_t DecodeRune(std::string_view s, size_t i, size_t* width);

// Whether code point r counts as printable for Quote: general categories L,
// M, N, P and S of Unicode 13.0.0, and U+0020. Negative values are not.
bool IsPrint(int32_t r);

}  // namespace platform
