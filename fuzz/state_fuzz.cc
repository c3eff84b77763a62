// Fuzz target for the state-file decoder: any input either fails cleanly or
// decodes into records whose encoding decodes back to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "vantor-replicator/storage/storage.h"

namespace {

std::string Encode(const std::vector<replicator::storage::BlockVolume>& vols) {
  std::vector<replicator::storage::VolumeSnapshot> snaps;
  snaps.reserve(vols.size());
  for (const auto& v : vols) snaps.push_back(v.Snapshot());
  return replicator::storage::MarshalIndent(snaps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  auto got = replicator::storage::ParseStateFile(doc);
  if (!got.ok()) {
    if (got.error().message().empty()) std::abort();  // a failure always has a text
    return 0;
  }
  const std::string once = Encode(*got);
  auto again = replicator::storage::ParseStateFile(once);
  if (!again.ok()) std::abort();
  if (Encode(*again) != once) std::abort();
  return 0;
}
