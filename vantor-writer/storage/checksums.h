// The read side of the writer: the chunk checksums of an acquired disk,
// computed by reading the device, on a pool of hashing workers.
//
// Each job hashes one whole chunk, reading it through a buffer of the
// worker's own (kReadBlock bytes), so memory is the pool's size times the
// block, whatever the chunk size. A request hands its chunks to the pool in
// order, keeps a bounded window of them in flight and takes their results
// back in order, so the chunks come out in disk order as they are done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/chan.h"
#include "platform/sync/event.h"

namespace writer::storage {

// One chunk and its checksum, in the shared text form.
struct ChunkChecksum {
  int64_t Offset = 0;
  int64_t Length = 0;
  std::string Checksum;
};

// Which chunks to hash: from Offset, chunks of ChunkSize bytes up to
// Offset + Length or the end of the disk, whichever comes first; the last
// one short. Length < 0: to the end.
struct ChecksumRange {
  std::string Algorithm;  // "sha256" or "xxhash"
  int64_t ChunkSize = 0;  // > 0
  int64_t Offset = 0;     // 0 to the disk's size
  int64_t Length = -1;
};

class HashPool {
 public:
  static constexpr size_t kReadBlock = size_t{1} << 20;

  // Starts that many hashing tasks (at least one). directReads: a run reads
  // a block device past the page cache (platform/base/devread.h).
  explicit HashPool(size_t workers, bool directReads = false);
  // Ends the workers once their jobs are done.
  ~HashPool();
  HashPool(const HashPool&) = delete;
  HashPool& operator=(const HashPool&) = delete;

  size_t Workers() const { return workers_.size(); }

  // Hashes the chunks of r on a disk of size bytes, read through fd (open
  // for reading at path; kept open by the caller until this returns), or,
  // with direct reads on a block device, past the page cache through a
  // handle of the same device opened here with O_DIRECT (the same bytes
  // either way: the kernel writes a range's dirty cached pages back before
  // a direct read of it), and
  // hands each, in disk order, to emit. Stops at the first failure (a read
  // error, the device ending early) and returns it, or when emit returns
  // false, or once stop is set (then "writer worker stopped"). Runs on the
  // caller's task; the hashing runs on the pool's.
  platform::Error Run(int fd, const std::string& path, const ChecksumRange& r, int64_t size,
                      const std::function<bool(const ChunkChecksum&)>& emit,
                      const platform::sync::Event* stop = nullptr);

 private:
  struct Job;
  void work();

  const bool direct_reads_;
  platform::sync::Chan<std::shared_ptr<Job>> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace writer::storage
