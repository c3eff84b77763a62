/*
 * Keeps the state of one block volume and renders it as JSON. The chunk list is an immutable
 * vector behind a shared pointer that is replaced whole under pub_mux_, so readers copy the
 * pointer and walk the list without holding a lock. The same mutex guards the checksum status,
 * algorithm, chunk size and mounted flag, while path, geometry, hints and partitions are read
 * without it. Changes and GetChunks derive filtered lists from the published one; Snapshot gathers
 * a plain copy that the JSON writers consume.
 */
#include "vantor-replicator/storage/storage.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include "platform/base/format.h"
#include "platform/json/json.h"
#include "platform/log/log.h"
#include "vantor-replicator/crypt/hash.h"

namespace replicator::storage {
namespace {

const platform::log::Logger& Log() {
  static const platform::log::Logger logger("replicator.storage");
  return logger;
}

}  // namespace

// One shared empty list stands for "no chunks", which lets Changes and GetChunks dereference a
// ChunkList without a null test.
const ChunkList& EmptyChunkList() {
  static const ChunkList empty = std::make_shared<const std::vector<DiskChunk>>();
  return empty;
}

// --- copying ---

BlockVolume::BlockVolume(const BlockVolume& other) { *this = other; }

// Guarded fields go through locals so that the two mutexes are never held together; threads
// running a = b and b = a at once cannot deadlock. The chunk list is shared with the source, not
// duplicated. Path, Hints, Partitions and the other unguarded fields are copied without a lock, so
// nobody may be changing them meanwhile.
BlockVolume& BlockVolume::operator=(const BlockVolume& other) {
  if (this == &other) return *this;
  ChecksumStatus status;
  ChunkList chunks;
  HashType algo;
  int64_t chunk_size;
  bool mounted;
  {
    std::lock_guard lk(other.pub_mux_);
    status = other.status_;
    chunks = other.chunks_;
    algo = other.ChecksumAlgo;
    chunk_size = other.ChunkSize;
    mounted = other.HasMountedPartitions;
  }
  Path = other.Path;
  Name = other.Name;
  Size = other.Size;
  Hints = other.Hints;
  LogicalSectorSize = other.LogicalSectorSize;
  PhysicalSectorSize = other.PhysicalSectorSize;
  Partitions = other.Partitions;
  AlignmentOffset = other.AlignmentOffset;
  previousState_ = other.previousState_;
  std::lock_guard lk(pub_mux_);
  ChecksumAlgo = std::move(algo);
  ChunkSize = chunk_size;
  HasMountedPartitions = mounted;
  status_ = std::move(status);
  chunks_ = std::move(chunks);
  return *this;
}

BlockVolume::BlockVolume(BlockVolume&& other) noexcept { *this = std::move(other); }

BlockVolume& BlockVolume::operator=(BlockVolume&& other) noexcept {
  if (this == &other) return *this;
  // Both volumes change here, so both mutexes are needed; scoped_lock acquires them without
  // deadlock whatever the argument order. The self-assignment test must come first, since locking
  // one mutex twice is undefined.
  std::scoped_lock lk(pub_mux_, other.pub_mux_);
  Path = std::move(other.Path);
  Name = std::move(other.Name);
  Size = other.Size;
  ChecksumAlgo = std::move(other.ChecksumAlgo);
  ChunkSize = other.ChunkSize;
  Hints = std::move(other.Hints);
  LogicalSectorSize = other.LogicalSectorSize;
  PhysicalSectorSize = other.PhysicalSectorSize;
  Partitions = std::move(other.Partitions);
  AlignmentOffset = other.AlignmentOffset;
  HasMountedPartitions = other.HasMountedPartitions;
  status_ = std::move(other.status_);
  // The source is left with the empty list instead of a null pointer, so its Chunks() result can
  // still be dereferenced.
  chunks_ = std::exchange(other.chunks_, EmptyChunkList());
  previousState_ = std::move(other.previousState_);
  return *this;
}

// --- publication ---

ChunkList BlockVolume::Chunks() const {
  std::lock_guard lk(pub_mux_);
  return chunks_;
}

// Readers already holding the old list keep it alive through their own pointer and do not see the
// replacement.
void BlockVolume::PublishChunks(ChunkList chunks) {
  if (!chunks) chunks = EmptyChunkList();
  std::lock_guard lk(pub_mux_);
  chunks_ = std::move(chunks);
}

void BlockVolume::PublishChunks(std::vector<DiskChunk> chunks) {
  PublishChunks(std::make_shared<const std::vector<DiskChunk>>(std::move(chunks)));
}

ChecksumStatus BlockVolume::GetChecksumStatus() const {
  std::lock_guard lk(pub_mux_);
  return status_;
}

void BlockVolume::SetChecksumStatus(ChecksumStatus status) {
  std::lock_guard lk(pub_mux_);
  status_ = std::move(status);
}

ChecksumStatusType BlockVolume::Status() const {
  std::lock_guard lk(pub_mux_);
  return status_.Status;
}

int64_t BlockVolume::Percentage() const {
  std::lock_guard lk(pub_mux_);
  return status_.Percentage;
}

// The guarded fields are copied in one hold of the lock and so belong to one moment. Chunks and
// status are published by separate calls, though, so a snapshot taken between them pairs a new
// value of one with the old value of the other.
VolumeSnapshot BlockVolume::Snapshot() const {
  VolumeSnapshot s;
  s.Path = Path;
  s.Name = Name;
  s.Size = Size;
  s.Hints = Hints;
  s.LogicalSectorSize = LogicalSectorSize;
  s.PhysicalSectorSize = PhysicalSectorSize;
  s.Partitions = Partitions;
  s.AlignmentOffset = AlignmentOffset;
  std::lock_guard lk(pub_mux_);
  s.ChecksumAlgo = ChecksumAlgo;
  s.ChunkSize = ChunkSize;
  s.HasMountedPartitions = HasMountedPartitions;
  s.Chunks = chunks_;
  s.ChecksumStatus = status_;
  return s;
}

// --- operations ---

void BlockVolume::SetDefaults(const config::Config& cfg) {
  // Lock order is mux, then pub_mux_, as in SetPreviousState; reversing it in one place could
  // deadlock.
  std::lock_guard run_lk(mux);
  std::lock_guard lk(pub_mux_);
  // Only unset values are filled, so settings already present or taken over from a previous state
  // survive.
  if (ChunkSize == 0) ChunkSize = cfg.ChunkSize;
  if (ChecksumAlgo.empty()) ChecksumAlgo = cfg.HashAlgo;
}

// A partition counts as mounted either directly or through its holder: "sda2" held by "dm-0"
// matches when "/dev/dm-0" is in the mount table. Without a match the stored flag is returned
// unchanged, so an earlier true remains.
bool BlockVolume::hasMountedPartitions(const MountTable& mounts, const HolderTable& holders) {
  for (const Partition& p : Partitions) {
    if (p.Name.empty()) continue;
    bool mounted = mounts.count("/dev/" + p.Name) > 0;
    if (!mounted) {
      auto holder = holders.find(p.Name);
      mounted = holder != holders.end() && mounts.count("/dev/" + holder->second) > 0;
    }
    if (mounted) {
      std::lock_guard lk(pub_mux_);
      HasMountedPartitions = true;
      return true;
    }
  }
  std::lock_guard lk(pub_mux_);
  return HasMountedPartitions;
}

// Rounds up so that a partial last chunk is counted: size 10 with chunk size 4 gives 2 + 1 = 3,
// size 8 gives 2, and size 3 gives 1.
int64_t BlockVolume::chunkCount() const {
  if (Size == 0) return 0;
  int64_t c;
  {
    std::lock_guard lk(pub_mux_);
    c = ChunkSize;
  }
  // An unset chunk size would otherwise divide by zero below.
  if (c == 0) c = kDefaultChunkSize;
  if (Size < c) return 1;
  return Size / c + (Size % c > 0 ? 1 : 0);
}

// Chunk size and algorithm of the previous run win over the current ones because Changes compares
// checksums by index, which is meaningful only if both runs cut and hash the disk alike. Unset
// values in the previous state leave the current ones alone.
void BlockVolume::SetPreviousState(const std::shared_ptr<const BlockVolume>& prev) {
  if (!prev) return;
  std::lock_guard run_lk(mux);
  previousState_ = prev;
  std::lock_guard lk(pub_mux_);
  if (prev->ChunkSize != 0) {
    if (prev->ChunkSize != ChunkSize) {
      Log().Infof("overwriting chunk-size with value from state file for %s --> %s", Path.c_str(),
                  prev->Path.c_str());
    }
    ChunkSize = prev->ChunkSize;
  }
  if (!prev->ChecksumAlgo.empty()) {
    if (prev->ChecksumAlgo != ChecksumAlgo) {
      Log().Infof("overwriting checksum-algorithm with value from state file for %s --> %s",
                  Path.c_str(), prev->Path.c_str());
    }
    ChecksumAlgo = prev->ChecksumAlgo;
  }
}

platform::Result<std::vector<DiskChunk>> BlockVolume::Changes() const {
  if (Percentage() != 100) {
    return platform::Error::New(platform::Sprintf("Disk (%s) not yet checksummed", Path.c_str()));
  }
  const ChunkList chunks = Chunks();
  if (chunks->empty()) {
    return platform::Error::New(platform::Sprintf("No chunks found for %s", Path.c_str()));
  }
  const ChunkList prev = previousState_ ? previousState_->Chunks() : EmptyChunkList();
  // With no earlier list to compare against, every chunk counts as changed.
  if (prev->empty()) return std::vector<DiskChunk>(*chunks);
  const size_t n = chunks->size();
  const size_t m = prev->size();
  const size_t upto = std::min(n, m);
  Log().Infof("comparing chunks for disk %s up to %zu. Total chunks: %zu, prev chunks %zu",
              Path.c_str(), upto, n, m);
  std::vector<DiskChunk> out;
  // With 5 current and 3 previous chunks where only index 1 differs, the loop adds chunk 1 and the
  // insert below adds chunks 3 and 4. If the current list is the shorter one, the insert adds
  // nothing and surplus previous chunks are not reported.
  for (size_t i = 0; i < upto; ++i) {
    if (!crypt::SameChecksum((*chunks)[i].Checksum, (*prev)[i].Checksum))
      out.push_back((*chunks)[i]);
  }
  out.insert(out.end(), chunks->begin() + upto, chunks->end());
  return out;
}

ChunkList BlockVolume::GetChunks(bool skipZeroChunks) const {
  ChunkList chunks = Chunks();
  if (chunks->empty()) return EmptyChunkList();
  HashType algo;
  int64_t chunk_size;
  {
    std::lock_guard lk(pub_mux_);
    algo = ChecksumAlgo;
    chunk_size = ChunkSize;
  }
  // A chunk list exists only after a run with a positive chunk size; a
  // negative one (never valid) is treated like no chunk size.
  if (!skipZeroChunks || chunk_size <= 0 || algo.empty()) return chunks;
  // One reference checksum is computed for the full chunk size; the length of individual chunks is
  // not consulted.
  auto zero = crypt::ZeroChecksum(algo, chunk_size);
  // If the reference cannot be computed, the unfiltered list is returned, so a failure yields
  // extra chunks and not missing ones.
  if (!zero.ok()) return chunks;
  auto out = std::make_shared<std::vector<DiskChunk>>();
  for (const DiskChunk& c : *chunks) {
    if (!crypt::SameChecksum(c.Checksum, *zero)) out->push_back(c);
  }
  return out;
}

// --- JSON form ---

namespace {

using platform::json::IndentWriter;

void WriteChunks(IndentWriter& w, const std::vector<DiskChunk>& chunks) {
  w.BeginArray();
  for (const DiskChunk& c : chunks) {
    w.BeginObject();
    w.Member("offset", c.Offset);
    w.Member("length", c.Length);
    w.Member("checksum", c.Checksum);
    w.EndObject();
  }
  w.EndArray();
}

// Member order in the output is the order of these calls. Empty chunks, hints and partitions are
// left out entirely, whereas plain values are written even when zero.
void WriteVolume(IndentWriter& w, const VolumeSnapshot& v) {
  w.BeginObject();
  w.Member("device-path", v.Path);
  w.Member("device-name", v.Name);
  w.Member("size", v.Size);
  w.Member("checksum-algorithm", v.ChecksumAlgo);
  w.Member("chunk-size", v.ChunkSize);
  if (v.Chunks && !v.Chunks->empty()) {
    w.Key("chunks");
    WriteChunks(w, *v.Chunks);
  }
  if (!v.Hints.empty()) {
    w.Key("hints");
    w.BeginObject();
    for (const auto& [k, val] : v.Hints) w.Member(k, val);  // std::map: byte order
    w.EndObject();
  }
  w.Member("logical-sector-size", v.LogicalSectorSize);
  w.Member("physical-sector-size", v.PhysicalSectorSize);
  if (!v.Partitions.empty()) {
    w.Key("partitions");
    w.BeginArray();
    for (const Partition& p : v.Partitions) {
      w.BeginObject();
      w.Member("name", p.Name);
      w.Member("sectors", p.Sectors);
      w.Member("uuid", p.UUID);
      w.Member("fs", p.FilesystemType);
      w.Member("start-sector", p.StartSector);
      w.Member("end-sector", p.EndSector);
      w.Member("alignment-offset", p.AlignmentOffset);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Member("alignment-offset", v.AlignmentOffset);
  w.MemberBool("has-mounted-partitions", v.HasMountedPartitions);
  w.Key("checksum-status");
  w.BeginObject();
  const ChecksumStatus& st = v.ChecksumStatus;
  w.Member("status", st.Status);
  w.Member("total-chunks", st.TotalChunks);
  w.Member("completed-chunks", st.CompletedChunks);
  w.Member("percentage", st.Percentage);
  // Tests presence, not content, so a message that is set but empty is still written.
  if (st.ErrorMessage) w.Member("error-message", *st.ErrorMessage);
  w.EndObject();
  w.EndObject();
}

// Rough size of the encoding, to reserve the output once.
size_t EstimateSize(const VolumeSnapshot& v) {
  // The first checksum's length stands for all of them: 1000 chunks with 64-character checksums
  // add 160000 bytes. A low estimate costs only a reallocation.
  size_t n = 1024 + 256 * v.Partitions.size() + 64 * v.Hints.size();
  if (v.Chunks)
    n += v.Chunks->size() * (96 + (v.Chunks->empty() ? 0 : (*v.Chunks)[0].Checksum.size()));
  return n;
}

}  // namespace

// The depth is the starting nesting level handed to the writer, for output placed inside a larger
// document; MarshalIndent passes 0.
void AppendVolume(std::string& out, const VolumeSnapshot& vol, int depth) {
  IndentWriter w(out, depth);
  WriteVolume(w, vol);
}

void AppendChunks(std::string& out, const std::vector<DiskChunk>& chunks, int depth) {
  IndentWriter w(out, depth);
  WriteChunks(w, chunks);
}

std::string MarshalIndent(const VolumeSnapshot& vol) {
  std::string out;
  out.reserve(EstimateSize(vol));
  AppendVolume(out, vol, 0);
  return out;
}

std::string MarshalIndent(const std::vector<VolumeSnapshot>& vols) {
  size_t n = 16;
  for (const auto& v : vols) n += EstimateSize(v);
  std::string out;
  out.reserve(n);
  IndentWriter w(out);
  w.BeginArray();
  // All volumes go through the one writer that opened the array; AppendVolume would start a
  // separate writer for each.
  for (const auto& v : vols) WriteVolume(w, v);
  w.EndArray();
  return out;
}

std::string MarshalIndent(const std::vector<DiskChunk>& chunks) {
  std::string out;
  // The emptiness test protects chunks[0]; an empty list reserves just 16 bytes.
  out.reserve(16 + chunks.size() * (96 + (chunks.empty() ? 0 : chunks[0].Checksum.size())));
  AppendChunks(out, chunks, 0);
  return out;
}

}  // namespace replicator::storage
