// Chunk checksum algorithms: SHA-256 and XXH64 (seed 0) behind one
// incremental interface, with the text form of their digests. The one
// implementation of that text form: the replicator writes its checksums with
// it, the writer checks checked writes and hashes its disks with it, and
// vantor-sync hashes and compares the bytes it copies with it.
//
// The text form has exactly one spelling per digest: 64 lower-case hex digits
// for "sha256", the unsigned decimal value without sign or leading zeros for
// "xxhash". Two checksums of one algorithm are equal exactly when their texts
// are.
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

// The checksum of len bytes at data, in text form; NewHash's error for an
// unknown name.
platform::Result<std::string> ChecksumOf(std::string_view name, const void* data, size_t len);

// The checksum of length zero bytes (what an all-zero chunk of that length
// has). Kept once computed, per name and length.
platform::Result<std::string> ZeroChecksum(std::string_view name, int64_t length);

// Whether text is a checksum of the algorithm name exactly as Checksum
// writes it: for "sha256" 64 digits of 0-9a-f; for "xxhash" 1 to 20 decimal
// digits, no leading zero unless the value is 0, at most 2^64 - 1. False for
// an unknown name.
bool IsChecksumText(std::string_view name, std::string_view text);

// Whether two checksums in text form name the same digest. The texts are
// compared exactly: the text form has one spelling per digest.
inline bool SameChecksum(std::string_view a, std::string_view b) { return a == b; }

}  // namespace replicator::crypt
