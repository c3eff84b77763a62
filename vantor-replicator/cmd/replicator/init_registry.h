// Filling the volume registry at start-up, and starting the /dev watcher.
#pragma once

#include "platform/base/error.h"
#include "platform/base/namelist.h"

namespace replicator::cmd {

// Enumerates the exportable disks (leaving out those with mounted partitions
// when ignoreMounted) and adds each to the process-wide registry, in list
// order. A failed enumeration is returned (nothing is added then). With
// blockDeviceWatcher, then creates and starts the /dev watcher; either
// failure ends the process with its fatal line ("failed to create block
// device watcher", "Failed to start block device watcher"). A non-empty
// disks list restricts both to the disks it names.
platform::Error initRegistry(bool ignoreMounted, bool blockDeviceWatcher,
                             const platform::NameList& disks = {});

}  // namespace replicator::cmd

// The main program calls it unqualified.
using replicator::cmd::initRegistry;
