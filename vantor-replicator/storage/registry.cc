/*
 * Maps each volume's name to a shared pointer under one mutex, so callers and the registry hold
 * the same record, and a removed one lives on while someone still holds it.
 */
#include "vantor-replicator/storage/registry.h"

#include <utility>

#include "platform/base/format.h"
#include "vantor-replicator/errors/error.h"

namespace replicator::storage {

volumeRegistry volRegistry;

Registry& GetVolumeRegistry() { return volRegistry; }

platform::Error volumeRegistry::Add(std::shared_ptr<BlockVolume> vol) {
  if (!vol) return platform::Error::New("volume is nil");
  // Copied before vol is moved into the map; the key stays as it was even if Name changes later.
  std::string name = vol->Name;
  std::lock_guard lk(mux_);
  volumes_.insert_or_assign(std::move(name), std::move(vol));
  return {};
}

platform::Result<std::shared_ptr<BlockVolume>> volumeRegistry::Get(std::string_view name) {
  {
    std::lock_guard lk(mux_);
    auto it = volumes_.find(name);
    if (it != volumes_.end()) return it->second;
  }
  return errors::NewVolumeNotFoundErr(
      platform::Sprintf("Volume %s not found", std::string(name).c_str()));
}

void volumeRegistry::Delete(std::string_view name) {
  // Locals are destroyed in reverse order, so declaring this before lk frees the mutex before a
  // last reference destroys the volume.
  std::shared_ptr<BlockVolume> dropped;  // released after the lock
  std::lock_guard lk(mux_);
  auto it = volumes_.find(name);
  if (it == volumes_.end()) return;
  dropped = std::move(it->second);
  volumes_.erase(it);
}

std::vector<std::shared_ptr<BlockVolume>> volumeRegistry::List() {
  std::lock_guard lk(mux_);
  std::vector<std::shared_ptr<BlockVolume>> out;
  out.reserve(volumes_.size());
  for (const auto& [name, vol] : volumes_) out.push_back(vol);
  return out;
}

}  // namespace replicator::storage
