// The replicator's record of one disk (BlockVolume with its Partition,
// DiskChunk and ChecksumStatus parts), its JSON form, the state file of an
// earlier run, and change detection against it.
//
// Sharing. A BlockVolume is held by std::shared_ptr among the registry, a
// checksumming run and API requests. Its lock `mux` is held by SetDefaults,
// SetPreviousState and a whole checksumming run. Readers that must not wait
// for a run (chunking loop, API, GetChunks, Changes) go through the
// publication accessors below, which never touch `mux`:
//   - the checksum status lives behind a small lock held only for single
//     reads and writes (GetChecksumStatus / SetChecksumStatus /
//     UpdateChecksumStatus / Status / Percentage);
//   - the chunk list is an immutable vector published as a whole
//     (Chunks / PublishChunks): a reader sees no chunks or all of them;
//   - Snapshot() copies every JSON field at once, race-free at any moment.
// The remaining public fields are filled while the volume is private to its
// probe, before it is shared, and are only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "vantor-replicator/config/config.h"
#include "vantor-replicator/crypt/hash.h"

namespace replicator::storage {

using HashType = crypt::HashType;

// "idle", "running" or "error".
using ChecksumStatusType = std::string;
inline constexpr std::string_view kStatusIdle = "idle";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusError = "error";

// Chunk size used by chunkCount when the volume has none yet.
inline constexpr int64_t kDefaultChunkSize = 10485760;

struct Partition {
  std::string Name;
  int64_t Sectors = 0;
  std::string UUID;
  std::string FilesystemType;
  int64_t StartSector = 0;
  int64_t EndSector = 0;
  int64_t AlignmentOffset = 0;

  bool operator==(const Partition&) const = default;
};

struct DiskChunk {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Checksum;

  bool operator==(const DiskChunk&) const = default;
};

// An immutable, shareable chunk list. Never null where this API returns one.
using ChunkList = std::shared_ptr<const std::vector<DiskChunk>>;
// The shared empty list.
const ChunkList& EmptyChunkList();

struct ChecksumStatus {
  ChecksumStatusType Status = std::string(kStatusIdle);
  int64_t TotalChunks = 0;
  int64_t CompletedChunks = 0;
  int64_t Percentage = 0;
  std::optional<std::string> ErrorMessage;  // "error-message", left out when absent

  bool operator==(const ChecksumStatus&) const = default;
};

// Mount point by resolved device path ("/dev/dm-0" -> "/mnt").
using MountTable = std::map<std::string, std::string>;
// Holder by member device name ("sda2" -> "dm-0").
using HolderTable = std::map<std::string, std::string>;

// A table and the error that stopped building it (the table then holds what
// was read before the failure; empty when nothing could be read).
struct TableResult {
  std::map<std::string, std::string> table;
  platform::Error err;
};

// Built from the running system at each call (util.cc).
TableResult parseMounts();            // from /proc/mounts
TableResult getDeviceMapperSlaves();  // from /sys/block/*/slaves

class BlockVolume;

// A plain, copyable value of every JSON field of a volume at one moment.
// This is what the API encodes; "brief" replaces Chunks with an empty list.
struct VolumeSnapshot {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  HashType ChecksumAlgo;
  int64_t ChunkSize = 0;
  ChunkList Chunks = EmptyChunkList();  // never null
  std::map<std::string, std::string> Hints;
  int64_t LogicalSectorSize = 0;
  int64_t PhysicalSectorSize = 0;
  std::vector<Partition> Partitions;
  int64_t AlignmentOffset = 0;
  bool HasMountedPartitions = false;
  storage::ChecksumStatus ChecksumStatus;
};

class BlockVolume {
 public:
  BlockVolume() = default;
  // Copies every field (the chunk list is shared, not duplicated) and the
  // previous state reference; the lock is not copied. The source may be in
  // use: its published fields are read through the publication lock.
  BlockVolume(const BlockVolume& other);
  BlockVolume& operator=(const BlockVolume& other);
  BlockVolume(BlockVolume&& other) noexcept;
  BlockVolume& operator=(BlockVolume&& other) noexcept;
  ~BlockVolume() = default;

  // Set while the volume is private to its probe; read-only once shared.
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  // Written by SetDefaults / SetPreviousState (under mux and the publication
  // lock); read by the run under mux, and by Snapshot().
  HashType ChecksumAlgo;
  int64_t ChunkSize = 0;
  std::map<std::string, std::string> Hints;
  int64_t LogicalSectorSize = 0;
  int64_t PhysicalSectorSize = 0;
  std::vector<Partition> Partitions;
  int64_t AlignmentOffset = 0;
  bool HasMountedPartitions = false;

  // The volume's own lock: held by SetDefaults, SetPreviousState and for the
  // whole of a checksumming run (ComputeChunks).
  mutable std::mutex mux;

  // --- publication (never waits for mux) ---
  ChunkList Chunks() const;  // never null; empty until a run succeeds
  bool HasChunks() const { return !Chunks()->empty(); }
  void PublishChunks(ChunkList chunks);  // null publishes the empty list
  void PublishChunks(std::vector<DiskChunk> chunks);

  ChecksumStatus GetChecksumStatus() const;
  void SetChecksumStatus(ChecksumStatus status);
  // Runs fn on the status under the publication lock (keep fn short).
  template <typename Fn>
  void UpdateChecksumStatus(Fn&& fn) {
    std::lock_guard lk(pub_mux_);
    fn(status_);
  }
  ChecksumStatusType Status() const;
  int64_t Percentage() const;

  // All JSON fields at one moment.
  VolumeSnapshot Snapshot() const;

  // The matching state-file record, or null. Set before the volume is shared.
  const std::shared_ptr<const BlockVolume>& PreviousState() const { return previousState_; }

  // --- operations ---
  // Under mux: a zero ChunkSize becomes cfg.ChunkSize, an empty ChecksumAlgo
  // cfg.HashAlgo.
  void SetDefaults(const config::Config& cfg);
  // True when a partition is mounted, directly or through the device-mapper
  // device holding it; sets HasMountedPartitions then. Never sets it false.
  bool hasMountedPartitions(const MountTable& mounts, const HolderTable& holders);
  // With tables built from the running system, errors ignored.
  bool hasMountedPartitions() {
    return hasMountedPartitions(parseMounts().table, getDeviceMapperSlaves().table);
  }
  int64_t chunkCount() const;

  // One checksumming run (checksum.cc). On success the list is also
  // published as Chunks(); on failure the volume's chunks are left as they were.
  // A run of a volume marked removed stops before its next chunk with
  // ErrOperationInterrupted "Device <path> disappeared".
  platform::Result<ChunkList> ComputeChunks();

  // The disk has left the system (its node was deleted and the record taken
  // out of the registry): a run in progress stops. Safe from any task.
  void MarkRemoved() { removed_.store(true, std::memory_order_release); }
  bool Removed() const { return removed_.load(std::memory_order_acquire); }

  // Under mux: keeps prev (null: nothing) as the previous state and takes
  // over its non-empty chunk size and algorithm, logging each change.
  void SetPreviousState(const std::shared_ptr<const BlockVolume>& prev);
  // Chunks whose checksum differs from the previous state's, by position,
  // then every chunk past the previous state's end.
  platform::Result<std::vector<DiskChunk>> Changes() const;
  // The chunk list, without full chunks of zeros when skipZeroChunks. May be
  // the volume's own list; read only.
  ChunkList GetChunks(bool skipZeroChunks) const;

 private:
  mutable std::mutex pub_mux_;  // guards status_, chunks_, ChunkSize/ChecksumAlgo writes
  ChecksumStatus status_;
  ChunkList chunks_ = EmptyChunkList();
  std::shared_ptr<const BlockVolume> previousState_;
  std::atomic<bool> removed_{false};  // not copied: a copy is a record of its own
};

// --- JSON form (indented with four spaces, as the API writes it) ---
std::string MarshalIndent(const VolumeSnapshot& vol);
std::string MarshalIndent(const std::vector<VolumeSnapshot>& vols);
std::string MarshalIndent(const std::vector<DiskChunk>& chunks);
// Appending forms at a given nesting depth (depth 0 = top level).
void AppendVolume(std::string& out, const VolumeSnapshot& vol, int depth);
void AppendChunks(std::string& out, const std::vector<DiskChunk>& chunks, int depth);

// --- state file ---
struct storageConfig {
  std::vector<BlockVolume> previousState;
  config::Config cfg;

  // The loaded records (empty when nothing was loaded).
  const std::vector<BlockVolume>& State() const { return previousState; }
};
// Filled once by SetStorageConfig at start-up, read-only afterwards.
extern storageConfig storageConf;

// Loads cfg.StateFile and keeps it with cfg in storageConf; a failure is
// returned unchanged and sets nothing.
platform::Error SetStorageConfig(const config::Config& cfg);
// The records of a state file; an empty path gives an empty list.
platform::Result<std::vector<BlockVolume>> LoadStateFile(const std::string& stateFile);
// The same from the document's bytes (what LoadStateFile does after reading).
platform::Result<std::vector<BlockVolume>> ParseStateFile(std::string_view document);

// A copy of the first record of prevState matching vol (by partition UUID,
// by a hint, or by path with vol at least as large), or an error:
// "volume parameter is nil" / ErrVolumeNotFound
// "could not find matching volume for <name>".
platform::Result<BlockVolume> FindMatch(const BlockVolume* vol,
                                        const std::vector<BlockVolume>& prevState);
inline platform::Result<BlockVolume> FindMatch(const std::shared_ptr<BlockVolume>& vol,
                                               const std::vector<BlockVolume>& prevState) {
  return FindMatch(vol.get(), prevState);
}
// True when a non-empty UUID of src equals a non-empty UUID of dst.
bool comparePartitions(const std::vector<Partition>& src, const std::vector<Partition>& dst);

}  // namespace replicator::storage
