// Checksumming runs: the chunk buffer pool shared by every run, and a seam
// over the device reads of a run so tests can stage faults that real devices
// cannot (read errors, short reads).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vantor-replicator/worker/state/state.h"

namespace replicator::storage {

// What one device read of a run should do instead of (or besides) reading.
struct ReadFault {
  int err = 0;             // non-zero: the read fails with this errno
  int64_t max_bytes = -1;  // >= 0: the read returns at most this many bytes
};
// Called before every read request of a run with the device path, the offset
// and the length asked for. It may also act on the world (remove the node).
using ReadHook = std::function<ReadFault(const std::string& path, int64_t offset, int64_t len)>;

// Installs hook for the reads of runs that start afterwards; an empty hook
// removes it. For tests.
void SetChunkReadHookForTesting(ReadHook hook);

// Whether runs that start afterwards read chunks that line up with the
// device's blocks past the page cache (O_DIRECT, two reads in flight). Off
// by default: a run then reads through the page cache, one request at a
// time. Set at start-up (the replicator's -direct-reads) or by tests.
void SetDirectReads(bool on);

// The chunk buffers of all runs. At most Slots() buffers exist at once, each
// as large as the largest chunk size of the runs in progress. Acquire blocks
// while every slot is taken; a buffer returns to the pool when dropped.
class ChunkBufferPool {
 public:
  explicit ChunkBufferPool(size_t slots) : slots_(slots), free_(slots) {}
  ChunkBufferPool(const ChunkBufferPool&) = delete;
  ChunkBufferPool& operator=(const ChunkBufferPool&) = delete;

  // A run with buffers of size bytes starts or ends; idle buffers larger
  // than every run still in progress needs are freed.
  void BeginRun(size_t size);
  void EndRun(size_t size);

  // A buffer of size bytes, waiting for a free slot.
  worker::state::ChunkBuffer Acquire(size_t size);

  size_t Slots() const { return slots_; }
  // Bytes held now by the pool's buffers, handed out or idle.
  size_t BytesHeld() const;
  // The most bytes ever held at once.
  size_t PeakBytesHeld() const;

 private:
  void release(worker::state::ChunkMemory mem, size_t capacity);
  void trimLocked();

  const size_t slots_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t free_;                                                      // slots not handed out
  std::vector<std::pair<worker::state::ChunkMemory, size_t>> idle_;  // kept for reuse
  std::multiset<size_t> runs_;  // buffer sizes of runs in progress
  size_t held_ = 0, peak_ = 0;
};

// The process-wide pool: 2n + 2 slots for n hashing workers (n jobs queued, n
// being hashed, one being read by each of the two runs at a time; a run
// with two reads in flight waits for its second slot like any other taker).
ChunkBufferPool& ChunkPool();

}  // namespace replicator::storage
