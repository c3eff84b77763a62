// The process-wide registry of live volumes, keyed by device name.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::storage {

// Each operation holds the registry's lock for its whole duration and calls
// out to nothing meanwhile. Records are shared, never copied.
class Registry {
 public:
  virtual ~Registry() = default;
  // Stores vol under vol->Name, replacing any record of that name.
  // A null vol: plain error "volume is nil", nothing changes.
  virtual platform::Error Add(std::shared_ptr<BlockVolume> vol) = 0;
  // The record stored under name, or ErrVolumeNotFound "Volume <name> not found".
  virtual platform::Result<std::shared_ptr<BlockVolume>> Get(std::string_view name) = 0;
  // Removes the record of name; an unknown name is ignored.
  virtual void Delete(std::string_view name) = 0;
  // Every stored record once, in no defined order; empty when none.
  virtual std::vector<std::shared_ptr<BlockVolume>> List() = 0;
};

class volumeRegistry : public Registry {
 public:
  platform::Error Add(std::shared_ptr<BlockVolume> vol) override;
  platform::Result<std::shared_ptr<BlockVolume>> Get(std::string_view name) override;
  void Delete(std::string_view name) override;
  std::vector<std::shared_ptr<BlockVolume>> List() override;

 private:
  std::mutex mux_;
  std::map<std::string, std::shared_ptr<BlockVolume>, std::less<>> volumes_;
};

// The one registry of the process, created empty before main starts.
extern volumeRegistry volRegistry;

// The process-wide registry.
Registry& GetVolumeRegistry();

}  // namespace replicator::storage
