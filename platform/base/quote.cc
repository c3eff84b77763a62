#include "platform/base/format.h"

namespace platform {

// Placeholder until the full Go-compatible quoting lands.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace platform
