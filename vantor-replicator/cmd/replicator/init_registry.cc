/*
 * Lists the block devices, moves the permitted volumes into the shared registry and then, if
 * asked, starts a watcher with the same filters. The registry is filled before the watcher starts.
 * A listing error goes back to the caller, while a watcher error ends the process.
 */
#include "vantor-replicator/cmd/replicator/init_registry.h"

#include <memory>
#include <utility>

#include "platform/log/log.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/util.h"
#include "vantor-replicator/worker/watcher.h"

namespace replicator::cmd {

platform::Error initRegistry(bool ignoreMounted, bool blockDeviceWatcher,
                             const platform::NameList& disks) {
  storage::VolumeList list = storage::BlockDeviceList(ignoreMounted);
  if (list.err) return list.err;
  storage::Registry& registry = storage::GetVolumeRegistry();
  for (auto& vol : list.volumes) {
    // The name has to be checked here, because the next line gives vol away.
    if (!disks.Allows(vol->Name)) continue;
    (void)registry.Add(std::move(vol));  // fails only for a missing volume
  }
  if (blockDeviceWatcher) {
    worker::WatcherOptions opts;
    opts.disks = disks;
    auto watcher = worker::NewBlockDeviceWatcherWorker(ignoreMounted, std::move(opts));
    if (!watcher.ok()) platform::log::Fatal("failed to create block device watcher");
    if (platform::Error err = (*watcher)->Start()) {
      platform::log::Fatal("Failed to start block device watcher");
    }
    // The watcher runs for the life of the process; Stop is never called.
    (void)watcher->release();
  }
  return {};
}

}  // namespace replicator::cmd
