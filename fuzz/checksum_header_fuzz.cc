// The checksum headers of checked writes: whatever the value, the parse
// accepts exactly the text form the hashers write (one spelling per digest)
// and keeps it unchanged. The first byte picks the header (even: sha256,
// odd: xxhash), the rest is its value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "vantor-replicator/crypt/hash.h"
#include "vantor-writer/errors/errors.h"
#include "vantor-writer/storage/storage.h"

namespace {

// The text form, spelled out: 64 lower-case hex digits; or the decimal
// digits of a value below 2^64 with no leading zero.
bool Canonical(bool sha, const std::string& v) {
  if (sha) {
    if (v.size() != 64) return false;
    for (char c : v) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  if (v.empty() || v.size() > 20 || (v.size() > 1 && v[0] == '0')) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return v.size() < 20 || v <= "18446744073709551615";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool sha = data[0] % 2 == 0;
  const std::string v(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view algo = sha ? replicator::crypt::kSHA256 : replicator::crypt::kXXHash;
  const bool ok = Canonical(sha, v);
  if (replicator::crypt::IsChecksumText(algo, v) != ok) std::abort();
  auto r = sha ? writer::storage::ParseChecksum(v, std::nullopt)
               : writer::storage::ParseChecksum(std::nullopt, v);
  if (r.ok() != ok) std::abort();
  if (ok) {
    if (!r->has_value() || (*r)->algorithm != algo || (*r)->text != v) std::abort();
    if (!sha && std::to_string(std::strtoull(v.c_str(), nullptr, 10)) != v) std::abort();
  } else if (!writer::errors::IsBadChecksumHeader(r.error())) {
    std::abort();
  }
  // Both headers at once are refused, whatever they hold.
  if (writer::storage::ParseChecksum(v, v).ok()) std::abort();
  return 0;
}
