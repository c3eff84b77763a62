// Request target parsing and path decoding: no crash on any target, and a
// decoded path escapes back to a form that decodes to itself.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto t = platform::http::ParseRequestTarget(s);
  if (t.ok() && t->path != "*") {
    auto again = platform::http::DecodePath(t->raw_path);
    if (!again.ok() || *again != t->path) abort();
  }
  auto d = platform::http::DecodePath(s);
  if (d.ok()) {
    auto round = platform::http::DecodePath(platform::http::EscapePath(*d));
    if (!round.ok() || *round != *d) abort();
  }
  auto round = platform::http::DecodePath(platform::http::EscapePath(s));
  if (!round.ok() || *round != s) abort();
  return 0;
}
