// Chunk checksum algorithms: SHA-256 and XXH64 (seed 0) behind one
// incremental interface, with the text form of their digests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace replicator::crypt {

// The name of an algorithm: exactly "sha256" or "xxhash".
using HashType = std::string;
inline constexpr std::string_view kSHA256 = "sha256";
inline constexpr std::string_view kXXHash = "xxhash";

struct HashWriteResult {
  int64_t n = 0;
  platform::Error err;
};

// An incremental hash, fed and read by one task.
class Hasher {
 public:
  virtual ~Hasher() = default;
  // The digest of everything written so far, in text form: 64 lower-case hex
  // digits for sha256, the unsigned decimal value for xxhash. Does not change
  // the state.
  virtual std::string Checksum() const = 0;
  virtual HashWriteResult Write(const void* data, size_t len) = 0;
};

// A fresh hasher for name, or "selected hash method (<name>) is not supported".
platform::Result<std::unique_ptr<Hasher>> NewHash(std::string_view name);

}  // namespace replicator::crypt
