// Range header parsing: every range it returns lies inside the content.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/http/range.h"

// Takes the first four bytes as a content size and the rest as header text, then aborts on a
// returned range that breaks the bounds; refused headers pass.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint32_t raw;
  std::memcpy(&raw, data, 4);
  int64_t content_size = raw % 2 ? raw : static_cast<int64_t>(raw) << 24;
  std::string_view header(reinterpret_cast<const char*>(data + 4), size - 4);
  auto got = platform::http::ParseRange(header, content_size);
  if (!got.ok()) return 0;
  for (const auto& r : *got) {
    // Comparing length with content_size - start avoids overflow in start + length.
    if (r.start < 0 || r.length < 0 || r.start > content_size || r.length > content_size - r.start)
      abort();
    if (r.length == 0 && r.start != content_size) abort();  // only "-0" is empty
  }
  return 0;
}
