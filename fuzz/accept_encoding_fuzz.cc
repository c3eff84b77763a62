// Accept-Encoding parsing: codings are non-empty and lower case, qualities
// within [0, 1] (or NaN).
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/http/gzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  for (const auto& [coding, q] : platform::http::ParseAcceptEncoding(s)) {
    if (coding.empty()) abort();
    for (char c : coding) {
      if (c >= 'A' && c <= 'Z') abort();
    }
    if (!std::isnan(q) && (q < 0.0 || q > 1.0)) abort();
  }
  return 0;
}
