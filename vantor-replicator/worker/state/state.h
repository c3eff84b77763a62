// The records that travel between a checksumming run and the hashing
// workers, and the process-wide job queue that carries them.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/sync/chan.h"
#include "vantor-replicator/crypt/hash.h"

namespace replicator::worker::state {

struct ChunkMemoryFree {
  void operator()(uint8_t* p) const { std::free(p); }
};
// The memory of a chunk buffer: page-aligned, which lets the kernel copy
// into it and the hashers read it at full speed.
using ChunkMemory = std::unique_ptr<uint8_t, ChunkMemoryFree>;
// size bytes, not initialised; aborts when memory is exhausted, as new does.
ChunkMemory AllocateChunkMemory(size_t size);

// The memory one chunk is read into. Move-only: exactly one holder at a time
// (the reading run, then the job, then the worker hashing it). When dropped it
// hands its memory to its releaser (a buffer pool) or frees it.
class ChunkBuffer {
 public:
  using Releaser = std::function<void(ChunkMemory mem, size_t capacity)>;

  ChunkBuffer() = default;
  // A plain heap buffer of size bytes, freed when dropped.
  explicit ChunkBuffer(size_t size);
  // size bytes at the start of mem (capacity bytes); release gets mem back.
  ChunkBuffer(ChunkMemory mem, size_t capacity, size_t size, Releaser release);
  ChunkBuffer(ChunkBuffer&& o) noexcept { *this = std::move(o); }
  ChunkBuffer& operator=(ChunkBuffer&& o) noexcept;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { Reset(); }

  uint8_t* data() { return mem_.get(); }
  const uint8_t* data() const { return mem_.get(); }
  // The usable length (the chunk size of the run that took it).
  size_t size() const { return size_; }
  bool empty() const { return !mem_; }
  // Gives the memory back now.
  void Reset();

 private:
  ChunkMemory mem_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  Releaser release_;
};

struct HashResponse;

// The reply of one job: a one-shot hand-over of its result to the job's
// collector. Delivering runs the collector on the delivering thread, so the
// delivery is complete once the collector has taken the result; collectors
// must be short and must not block. A reply dropped without a delivery hands
// its collector a failed result instead, so no collector is left waiting.
class Reply {
 public:
  using Collector = std::function<void(HashResponse)>;
  Reply() = default;
  explicit Reply(Collector collector) : collector_(std::move(collector)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& o) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Hands r to the collector; only the first delivery counts.
  void Deliver(HashResponse r);

 private:
  Collector collector_;  // empty once delivered
};

// One hashing job.
struct HashPayload {
  ChunkBuffer Chunk;      // the buffer the chunk was read into
  int64_t ByteCount = 0;  // valid bytes at the start of Chunk
  crypt::HashType Algorithm;
  int64_t Idx = 0;     // index of the chunk in its volume
  int64_t Offset = 0;  // byte offset of the chunk on the device
  Reply Response;      // where the worker delivers the result; one per job
};

// The result of one job.
struct HashResponse {
  std::string Hash;  // checksum text; empty when the job failed
  int64_t Idx = 0;
  int64_t Length = 0;  // ByteCount of the job
  int64_t Offset = 0;
  platform::Error Error;  // why the job failed; success otherwise
};

using JobQueue = platform::sync::Chan<HashPayload>;

// The number of logical processors this process may run on (its CPU
// affinity), as it was when the process started. At least 1.
int LogicalProcessors();

// The process-wide job queue; null until CreateHashChan made it. It is never
// closed or destroyed.
JobQueue* HashChan();

// Creates the job queue with the given capacity, once. Returns false (and
// changes nothing) when it already exists.
bool CreateHashChan(size_t capacity);

}  // namespace replicator::worker::state
