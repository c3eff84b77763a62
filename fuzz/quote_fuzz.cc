// Quote must give a double-quoted text of valid UTF-8 with no control bytes
// and no unescaped quote, whatever bytes it is given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/format.h"

namespace {

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string q = platform::Quote(in);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
  if (!ValidUTF8(q)) std::abort();
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == '\\') {
      ++i;  // the escaped character
      continue;
    }
    if (c == '"') std::abort();
  }
  // Text that needs no escape comes back unchanged inside the quotes.
  bool plain = true;
  for (unsigned char c : in) plain = plain && c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
  if (plain && q != "\"" + std::string(in) + "\"") std::abort();
  return 0;
}
