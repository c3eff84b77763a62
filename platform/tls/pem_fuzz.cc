// PEM decoding of arbitrary file contents: never crashes, always moves on.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tls/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t left = in.size();
  while (auto b = platform::tls::DecodePem(in)) {
    if (in.size() >= left) __builtin_trap();  // no progress
    left = in.size();
  }
  return 0;
}
