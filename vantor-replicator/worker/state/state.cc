/*
 * Manages ownership of chunk memory, the one-time delivery of hashing results and the single job
 * queue of the process. Moving a ChunkBuffer or assigning over a Reply first settles what the
 * target held, by releasing its memory or delivering a failure. The queue pointer is set once
 * under a mutex and read without it.
 */
#include "vantor-replicator/worker/state/state.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>

namespace replicator::worker::state {

ChunkMemory AllocateChunkMemory(size_t size) {
  void* p = nullptr;
  // Size 0 asks for 1 byte, because posix_memalign may return null for 0 and empty() takes null to
  // mean no buffer.
  if (::posix_memalign(&p, 4096, size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return ChunkMemory(static_cast<uint8_t*>(p));
}

ChunkBuffer::ChunkBuffer(size_t size)
    : mem_(AllocateChunkMemory(size)), capacity_(size), size_(size) {}

ChunkBuffer::ChunkBuffer(ChunkMemory mem, size_t capacity, size_t size, Releaser release)
    : mem_(std::move(mem)), capacity_(capacity), size_(size), release_(std::move(release)) {}

ChunkBuffer& ChunkBuffer::operator=(ChunkBuffer&& o) noexcept {
  if (this != &o) {
    Reset();
    mem_ = std::move(o.mem_);
    capacity_ = o.capacity_;
    size_ = o.size_;
    release_ = std::move(o.release_);
    o.capacity_ = o.size_ = 0;
    o.release_ = nullptr;
  }
  return *this;
}

void ChunkBuffer::Reset() {
  if (mem_ && release_) {
    // The releaser leaves the member before it runs, so a nested Reset cannot call it again.
    Releaser r = std::move(release_);
    release_ = nullptr;
    r(std::move(mem_), capacity_);
  }
  mem_.reset();
  release_ = nullptr;
  capacity_ = size_ = 0;
}

Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    if (collector_) Deliver(HashResponse{"", 0, 0, 0, platform::Error::New("hashing job dropped")});
    collector_ = std::move(o.collector_);
    o.collector_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (collector_) Deliver(HashResponse{"", 0, 0, 0, platform::Error::New("hashing job dropped")});
}

void Reply::Deliver(HashResponse r) {
  if (!collector_) return;
  // Emptied before the call, so a second Deliver, even from inside the collector, returns at the
  // check above.
  Collector c = std::move(collector_);
  collector_ = nullptr;
  c(std::move(r));
}

namespace {

int countProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Taken while the process starts, before main runs.
const int kProcessorsAtStart = countProcessors();

std::atomic<JobQueue*> hashChan{nullptr};
std::mutex createMu;

}  // namespace

// A call from another static initialiser may come before the constant is set and see 0; it then
// counts afresh.
int LogicalProcessors() { return kProcessorsAtStart > 0 ? kProcessorsAtStart : countProcessors(); }

// Pairs with the release store in CreateHashChan, so a caller that sees the pointer also sees the
// finished queue.
JobQueue* HashChan() { return hashChan.load(std::memory_order_acquire); }

bool CreateHashChan(size_t capacity) {
  std::lock_guard lk(createMu);
  if (hashChan.load(std::memory_order_relaxed) != nullptr) return false;
  // Deliberately never freed: workers and late collectors may use it until
  // the process ends.
  hashChan.store(new JobQueue(capacity), std::memory_order_release);
  return true;
}

}  // namespace replicator::worker::state
