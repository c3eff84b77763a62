// Path cleaning: the result is rooted, canonical and a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/http/router.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view p(reinterpret_cast<const char*>(data), size);
  std::string c = platform::http::CleanPath(p);
  if (c.empty() || c[0] != '/') abort();
  if (platform::http::CleanPath(c) != c) abort();
  if (c.find("//") != std::string::npos) abort();
  // The added slash exposes a final dot segment too: "/a/.." becomes "/a/../".
  std::string probe = c + "/";
  if (probe.find("/./") != std::string::npos || probe.find("/../") != std::string::npos) abort();
  // A trailing slash must survive exactly when the input had one. The root is exempt, as it ends
  // in a slash regardless.
  if (c.size() > 1 && (c.back() == '/') != (!p.empty() && p.back() == '/')) abort();
  return 0;
}
