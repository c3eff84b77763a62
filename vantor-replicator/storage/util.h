// Block device probing: which entries of /dev are exportable disks, and the
// BlockVolume record of each (sizes from ioctls, partitions from sysfs and
// blkid, mount state from /proc/mounts and the sysfs holder links).
//
// Nothing is cached: every call reads the system afresh. The probe takes no
// lock of its own; it is called by start-up alone, then only by the /dev
// watcher's single task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::storage {

// The system directories the probe reads.
inline constexpr std::string_view kDevDir = "/dev";
inline constexpr std::string_view kSysBlockDir = "/sys/block";
inline constexpr std::string_view kSysVirtualBlockDir = "/sys/devices/virtual/block";
inline constexpr std::string_view kProcMounts = "/proc/mounts";

// The volumes gathered and the error that stopped the enumeration (the
// volumes found before it are kept).
struct VolumeList {
  std::vector<std::shared_ptr<BlockVolume>> volumes;
  platform::Error err;
};

// Probes every entry of /dev in name order. Entries that are not exportable
// disks are skipped; any other probe failure ends the enumeration at once.
// With ignoreMounted, disks with mounted partitions are left out.
VolumeList BlockDeviceList(bool ignoreMounted);

// Validates and probes one device name, then gives the volume its previous
// state (from the state file) and the configured defaults. Fails with an
// ErrInvalidDevice when name is not an exportable disk.
platform::Result<std::shared_ptr<BlockVolume>> GetBlockDeviceInfo(const std::string& name);

// ---- the steps, exposed for tests ----

// The reason name is not an exportable disk, or success.
platform::Error isValidDevice(const std::string& name);
// The probed record, without previous state or defaults.
platform::Result<std::shared_ptr<BlockVolume>> getBlockVolumeInfo(const std::string& name);
// Partitions of a disk's sysfs directory, in byte order of their names.
platform::Result<std::vector<Partition>> listDiskPartitions(const std::string& pth);
platform::Result<Partition> getPartitionInfo(const std::string& pth);
bool isBlockDevice(const std::string& name);
bool isRemovable(const std::string& name);
// A sysfs integer file: the content without its last byte, as base 10.
platform::Result<int64_t> returnContentsAsInt(const std::string& path);
platform::Result<int64_t> getPartitionStart(const std::string& pth);
platform::Result<int64_t> getPartitionSizeInSectors(const std::string& pth);
platform::Result<int64_t> getAlignmentOffset(const std::string& pth);

using KeyValues = std::map<std::string, std::string>;
// KEY=VALUE lines of pth/uevent.
platform::Result<KeyValues> parseUevent(const std::string& pth);
// `blkid -o export /dev/<devname>`, as KEY=VALUE pairs.
platform::Result<KeyValues> runBlkid(const std::string& devname);
// The pairs of blkid's export output (without unquoting).
KeyValues parseBlkidExport(std::string_view output);
// parseMounts() over another mounts file.
TableResult parseMountsFile(const std::string& path);

// The three ioctls on an open block device.
platform::Result<int64_t> ioctlBlkGetSize64(int fd);
platform::Result<int64_t> ioctlBlkPBSZGET(int fd);
platform::Result<int64_t> ioctlBlkSSZGET(int fd);

// filepath.Join semantics: the elements joined with "/" and the result cleaned.
std::string joinPath(std::string_view dir, std::string_view name);
std::string cleanPath(std::string_view path);

}  // namespace replicator::storage
