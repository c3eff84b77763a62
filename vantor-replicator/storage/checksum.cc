// One checksumming run of a volume (BlockVolume::ComputeChunks) and the chunk
// buffer pool shared by all runs.
#include "vantor-replicator/storage/checksum.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/base/devread.h"
#include "platform/base/fd.h"
#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/sync/waitgroup.h"
#include "vantor-replicator/config/config.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/storage.h"

namespace replicator::storage {

namespace state = worker::state;

// ---- buffer pool ----

void ChunkBufferPool::BeginRun(size_t size) {
  std::lock_guard lk(mu_);
  runs_.insert(size);
}

void ChunkBufferPool::EndRun(size_t size) {
  std::lock_guard lk(mu_);
  auto it = runs_.find(size);
  if (it != runs_.end()) runs_.erase(it);
  trimLocked();
}

void ChunkBufferPool::trimLocked() {
  size_t keep = runs_.empty() ? 0 : *runs_.rbegin();
  std::erase_if(idle_, [&](const auto& b) {
    if (b.second <= keep) return false;
    held_ -= b.second;
    return true;
  });
}

state::ChunkBuffer ChunkBufferPool::Acquire(size_t size) {
  state::ChunkMemory mem;
  size_t capacity = 0;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return free_ > 0; });
    --free_;
    // Reuse the smallest idle buffer that is large enough; otherwise drop
    // one idle buffer, so the slot count still bounds the memory held.
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->second >= size && (best == idle_.end() || it->second < best->second)) best = it;
    }
    if (best != idle_.end()) {
      mem = std::move(best->first);
      capacity = best->second;
      idle_.erase(best);
    } else {
      if (!idle_.empty()) {
        held_ -= idle_.back().second;
        idle_.pop_back();
      }
      capacity = size;
      held_ += capacity;
      peak_ = std::max(peak_, held_);
    }
  }
  if (!mem) mem = state::AllocateChunkMemory(capacity);
  return state::ChunkBuffer(
      std::move(mem), capacity, size,
      [this](state::ChunkMemory m, size_t cap) { release(std::move(m), cap); });
}

void ChunkBufferPool::release(state::ChunkMemory mem, size_t capacity) {
  state::ChunkMemory drop;
  {
    std::lock_guard lk(mu_);
    size_t keep = runs_.empty() ? 0 : *runs_.rbegin();
    if (capacity <= keep) {
      idle_.emplace_back(std::move(mem), capacity);
    } else {
      held_ -= capacity;
      drop = std::move(mem);  // freed outside the lock
    }
    ++free_;
  }
  cv_.notify_one();
}

size_t ChunkBufferPool::BytesHeld() const {
  std::lock_guard lk(mu_);
  return held_;
}

size_t ChunkBufferPool::PeakBytesHeld() const {
  std::lock_guard lk(mu_);
  return peak_;
}

ChunkBufferPool& ChunkPool() {
  // Never destroyed: buffers may come back from worker threads at exit.
  static ChunkBufferPool* pool =
      new ChunkBufferPool(2 * static_cast<size_t>(state::LogicalProcessors()) + 2);
  return *pool;
}

// ---- read seam ----

namespace {

std::mutex hookMu;
ReadHook& readHook() {
  static ReadHook* hook = new ReadHook();
  return *hook;
}

ReadHook currentReadHook() {
  std::lock_guard lk(hookMu);
  return readHook();
}

platform::log::Logger storageLog("replicator.storage");

// What a run and its collectors share. Collectors may outlive the run (after
// a failure); they then write only here, never into the volume.
struct runState {
  explicit runState(int64_t count) : chunks(static_cast<size_t>(count)) {}

  std::vector<DiskChunk> chunks;  // entry i written by the collector of chunk i only
  platform::sync::WaitGroup outstanding;
  std::atomic<bool> failed{false};
  std::mutex failure_mu;
  platform::Error failure;  // guarded by failure_mu; the first failure reported

  void Fail(platform::Error err) {
    std::lock_guard lk(failure_mu);
    if (!failure) {
      failure = std::move(err);
      failed.store(true, std::memory_order_release);
    }
  }
  platform::Error Failure() {
    std::lock_guard lk(failure_mu);
    return failure;
  }
};

// Files the result of one job: the collector of its chunk.
void collect(runState& st, state::HashResponse r) {
  if (r.Error) {
    st.Fail(r.Error);
  } else if (r.Idx < 0 || r.Idx >= static_cast<int64_t>(st.chunks.size())) {
    st.Fail(platform::Error::New(
        platform::Sprintf("chunk index %lld outside the chunk list", (long long)r.Idx)));
  } else {
    st.chunks[static_cast<size_t>(r.Idx)] = DiskChunk{r.Offset, r.Length, std::move(r.Hash)};
  }
  st.outstanding.Done();
}

}  // namespace

namespace {
std::atomic<bool> directReads{false};
}  // namespace

void SetDirectReads(bool on) { directReads.store(on, std::memory_order_relaxed); }

void SetChunkReadHookForTesting(ReadHook hook) {
  std::lock_guard lk(hookMu);
  readHook() = std::move(hook);
}

// ---- the run ----

namespace {

// The device handles of one run. Every run opens the device plainly; when
// direct reads are on and it is a block device whose chunks line up with its
// logical blocks and with the buffers (AllocateChunkMemory gives whole
// pages), the run reads past the page cache (platform/base/devread.h),
// which is most of the cost of a pass over a disk that is not cached. A
// direct read the device refuses moves the run over to the plain handle for
// the rest of its reads.
struct runDevice {
  platform::UniqueFd plain;
  std::unique_ptr<platform::DeviceReads> reads;  // once plain is open
};

// What filling one chunk came to: n bytes (0 at the end of the device), or
// the errno of the request that failed at byte position at, or a disk
// removed before a request was made.
struct readOutcome {
  int64_t n = 0;
  int err = 0;
  int64_t at = 0;
  bool removed = false;
};

// Fills size bytes at offset into data from b's device: a read may return
// fewer bytes than asked before the end of the device, so it reads again
// until the chunk is full or the device ends. No request is made once the
// disk is marked removed. hookMu, when given, makes the hook's calls one at
// a time.
readOutcome fillChunk(runDevice& dev, const ReadHook& hook, std::mutex* hookMu,
                      const BlockVolume& b, uint8_t* data, int64_t offset, int64_t size) {
  readOutcome out;
  while (out.n < size) {
    int64_t want = size - out.n;
    const int64_t pos = offset + out.n;
    ReadFault fault;
    {
      std::unique_lock<std::mutex> lk;
      if (hook && hookMu != nullptr) lk = std::unique_lock(*hookMu);
      if (b.Removed()) {
        out.removed = true;
        return out;
      }
      if (hook) fault = hook(b.Path, pos, want);
    }
    const int fd = dev.reads->Fd();
    ssize_t got;
    int err = 0;
    if (fault.err != 0) {
      got = -1;
      err = fault.err;
    } else {
      if (fault.max_bytes >= 0) want = std::min(want, fault.max_bytes);
      got = ::pread(fd, data + out.n, static_cast<size_t>(want), pos);
      err = errno;
    }
    if (got < 0) {
      // A refused direct read: this read and the rest go through the cache.
      if (err == EINTR || dev.reads->FallBack(fd, err)) continue;
      out.err = err;
      out.at = pos;
      return out;
    }
    if (got == 0) break;
    out.n += got;
  }
  return out;
}

// A reader of a run's chunks beside the run: it fills the buffer it is
// given, then holds it until the run takes it. With two of them given
// chunks in turn, two reads are in flight at once, so the device works on
// the next chunk while the run waits to be scheduled, hands a chunk over
// or waits for a buffer, and the run still takes the chunks in order.
class chunkReader {
 public:
  using Fill = std::function<readOutcome(uint8_t* data, int64_t offset)>;
  explicit chunkReader(Fill fill) : fill_(std::move(fill)), thread_([this] { loop(); }) {}
  chunkReader(const chunkReader&) = delete;
  chunkReader& operator=(const chunkReader&) = delete;
  // Waits for a read in progress, then ends the reader; its buffer goes back.
  ~chunkReader() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Starts filling buf with the chunk at offset. The reader must be idle.
  void Give(state::ChunkBuffer buf, int64_t offset) {
    {
      std::lock_guard lk(mu_);
      buf_ = std::move(buf);
      offset_ = offset;
      given_ = true;
      filled_ = false;
    }
    cv_.notify_all();
  }
  // Waits until the chunk given last is filled; the reader is idle after.
  std::pair<state::ChunkBuffer, readOutcome> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return filled_; });
    filled_ = false;
    return {std::move(buf_), out_};
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || given_; });
      if (stop_) return;
      given_ = false;
      uint8_t* data = buf_.data();
      const int64_t offset = offset_;
      lk.unlock();
      readOutcome out = fill_(data, offset);
      lk.lock();
      out_ = out;
      filled_ = true;
      cv_.notify_all();
    }
  }

  const Fill fill_;
  std::mutex mu_;
  std::condition_variable cv_;
  state::ChunkBuffer buf_;
  int64_t offset_ = 0;
  readOutcome out_;
  bool given_ = false, filled_ = false, stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

platform::Result<ChunkList> computeChunks(BlockVolume& b) {
  if (b.Path.empty()) return platform::Error::New("disk path not set. Uninitialized struct?");
  if (b.ChecksumAlgo.empty() || b.ChunkSize <= 0) {
    return platform::Error::New("Volume not properly initialized");
  }
  const int64_t chunkSize = b.ChunkSize;
  if (chunkSize > config::kMaxChunkSize) {
    return platform::Error::New(
        platform::Sprintf("chunk size %lld of %s is above the largest allowed chunk size %lld",
                          (long long)chunkSize, b.Path.c_str(), (long long)config::kMaxChunkSize));
  }
  const int64_t count = b.chunkCount();
  if (count == 0) {
    return platform::Error::New(platform::Sprintf("Disk size is zero for %s. Uninitialized struc?",
                                                  platform::Quote(b.Path).c_str()));
  }
  b.UpdateChecksumStatus([&](ChecksumStatus& s) { s.TotalChunks = count; });

  state::JobQueue* queue = state::HashChan();
  if (queue == nullptr) return platform::Error::New("hashing workers are not running");

  // The run's device handles, closed on every way out.
  runDevice dev;
  dev.plain.reset(::open(b.Path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!dev.plain.valid()) return platform::Error::FromErrno("open " + b.Path, errno);
  ::posix_fadvise(dev.plain.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  dev.reads = std::make_unique<platform::DeviceReads>(
      dev.plain.get(),
      directReads.load(std::memory_order_relaxed) && chunkSize % platform::kDirectReadAlignment == 0
          ? platform::OpenDirectRead(b.Path, dev.plain.get())
          : platform::UniqueFd());

  const ReadHook hook = currentReadHook();
  ChunkBufferPool& pool = ChunkPool();
  pool.BeginRun(static_cast<size_t>(chunkSize));
  struct runEnd {
    ChunkBufferPool& pool;
    size_t size;
    ~runEnd() { pool.EndRun(size); }
  } endRun{pool, static_cast<size_t>(chunkSize)};

  auto st = std::make_shared<runState>(count);
  auto disappeared = [&] {
    storageLog.Warningf("device %s disappeared while computing chunks", b.Path.c_str());
    return errors::NewOperationInterruptedErr(
        platform::Sprintf("Device %s disappeared", b.Path.c_str()));
  };

  // The chunks in order: read here, one request at a time, through the page
  // cache; read past it by two readers ahead of the run, chunk i at
  // i * chunkSize (every chunk but one at the end is full).
  std::mutex hookMu;
  std::unique_ptr<chunkReader> readers[2];
  int64_t given = 0;  // chunks handed to the readers
  auto give = [&](chunkReader& r) {
    r.Give(pool.Acquire(static_cast<size_t>(chunkSize)), given * chunkSize);
    ++given;
  };
  if (dev.reads->Direct()) {
    for (auto& r : readers) {
      r = std::make_unique<chunkReader>([&](uint8_t* data, int64_t offset) {
        return fillChunk(dev, hook, &hookMu, b, data, offset, chunkSize);
      });
      give(*r);
    }
  }

  int64_t offset = 0;
  int64_t idx = 0;
  for (;;) {
    if (st->failed.load(std::memory_order_acquire)) return st->Failure();
    // A removed disk may still read (a detached loop device serves its open
    // handles): stop rather than checksum a disk that is gone.
    if (b.Removed()) return disappeared();

    state::ChunkBuffer buf;
    readOutcome got;
    chunkReader* refill = nullptr;  // the reader to give the next chunk to
    if (readers[0]) {
      refill = readers[idx % 2].get();
      std::tie(buf, got) = refill->Take();
    } else {
      buf = pool.Acquire(static_cast<size_t>(chunkSize));
      got = fillChunk(dev, hook, nullptr, b, buf.data(), offset, chunkSize);
    }
    if (got.removed) return disappeared();
    if (got.err != 0) {
      struct stat sb;
      if (::stat(b.Path.c_str(), &sb) != 0) return disappeared();
      return platform::Error::New(platform::Sprintf(
          "failed to read disk at pos %lld: %s", static_cast<long long>(got.at),
          platform::Error::FromErrno("read " + b.Path, got.err).message().c_str()));
    }
    const int64_t n = got.n;

    if (n == 0) {  // end of the device
      st->outstanding.Wait();
      if (platform::Error err = st->Failure()) return err;
      ChunkList list = std::make_shared<const std::vector<DiskChunk>>(std::move(st->chunks));
      b.PublishChunks(list);
      b.UpdateChecksumStatus([](ChecksumStatus& s) { s.Percentage = 100; });
      return list;
    }
    if (idx >= count) {
      return platform::Error::New(
          platform::Sprintf("device %s holds more than the %lld chunks of its probed size %lld",
                            b.Path.c_str(), (long long)count, (long long)b.Size));
    }

    st->outstanding.Add();
    state::HashPayload job;
    job.Chunk = std::move(buf);
    job.ByteCount = n;
    job.Algorithm = b.ChecksumAlgo;
    job.Idx = idx;
    job.Offset = offset;
    job.Response = state::Reply([st](state::HashResponse r) { collect(*st, std::move(r)); });
    if (!queue->Send(std::move(job))) return platform::Error::New("hashing job queue is closed");
    if (refill != nullptr) give(*refill);

    ++idx;
    b.UpdateChecksumStatus([&](ChecksumStatus& s) {
      s.CompletedChunks = idx;
      s.Percentage = idx * 100 / count;
    });
    offset += n;
  }
}

}  // namespace

platform::Result<ChunkList> BlockVolume::ComputeChunks() {
  std::lock_guard run(mux);
  UpdateChecksumStatus([](ChecksumStatus& s) { s.Status = std::string(kStatusRunning); });
  platform::Result<ChunkList> r = computeChunks(*this);
  UpdateChecksumStatus([&](ChecksumStatus& s) {
    if (r.ok()) {
      s.Status = std::string(kStatusIdle);
      s.ErrorMessage.reset();
    } else {
      s.Status = std::string(kStatusError);
      s.ErrorMessage = r.error().message();
    }
  });
  if (!r.ok()) return r.error();
  return r;
}

}  // namespace replicator::storage
