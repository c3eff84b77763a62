// The /dev watcher: follows entries created in and removed from one
// directory and keeps the volume registry in step, probing each new entry.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/base/namelist.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::worker {

// A worker that can be started and stopped.
class SimpleWorker {
 public:
  virtual ~SimpleWorker() = default;
  virtual platform::Error Start() = 0;
  virtual platform::Error Stop() = 0;
};

// What a watcher works with; the defaults are the service's.
struct WatcherOptions {
  std::string dir = "/dev";               // the one directory watched
  storage::Registry* registry = nullptr;  // null: GetVolumeRegistry()
  // Probes one device name; empty: storage::GetBlockDeviceInfo.
  std::function<platform::Result<std::shared_ptr<storage::BlockVolume>>(const std::string& name)>
      probe;
  // Lets the device manager finish; returns the failure and the captured
  // standard output. Empty: runs "udevadm settle" from the search path.
  std::function<platform::Error(std::string& stdout_text)> settle;
  // The only names added; an entry of another name is neither probed nor
  // added. Empty: every name.
  platform::NameList disks;
};

// The watcher over dir. Nothing is watched until Start. Fails when the
// file-system event watcher cannot be created.
platform::Result<std::unique_ptr<SimpleWorker>> NewBlockDeviceWatcherWorker(bool ignoreMounted);
platform::Result<std::unique_ptr<SimpleWorker>> NewBlockDeviceWatcherWorker(bool ignoreMounted,
                                                                            WatcherOptions opts);

// Runs "udevadm settle" through the search path and waits for it.
platform::Error runUdevadmSettle(std::string& stdout_text);

}  // namespace replicator::worker
