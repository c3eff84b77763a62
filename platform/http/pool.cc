#include "platform/http/pool.h"

#include <thread>

namespace platform::http {

namespace {

// How long a thread out of tasks watches the queue before it sleeps: about
// the time between two short requests of a busy connection. One thread at a
// time watches.
constexpr std::chrono::microseconds kSpin{50};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

HandlerPool::HandlerPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_timeout_(idle_timeout) {}

HandlerPool::~HandlerPool() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  exit_cv_.wait(lk, [&] { return threads_ == 0; });
}

HandlerPool& HandlerPool::Default() {
  static HandlerPool* pool = new HandlerPool();
  return *pool;
}

size_t HandlerPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

HandlerPool::Wake HandlerPool::NextWake() {
  // A watching thread takes as many tasks as it watches for; a thread on its
  // way takes the next, and wakes another itself if more are waiting.
  if (tasks_.size() <= spinning_ || wakes_ + starting_ > 0) return Wake::kNone;
  if (idle_ > 0) {
    ++wakes_;
    return Wake::kNotify;
  }
  if (threads_ < max_threads_) {
    ++threads_;
    ++starting_;
    return Wake::kStart;
  }
  return Wake::kNone;  // at the cap: a busy thread takes it when it is done
}

void HandlerPool::Do(Wake w) {
  // Woken after the unlock: a thread woken under the lock would only block
  // on it again.
  if (w == Wake::kNotify) cv_.notify_one();
  if (w == Wake::kStart) std::thread([this] { Worker(); }).detach();
}

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size(), std::memory_order_release);
  const Wake w = NextWake();
  lk.unlock();
  Do(w);
}

void HandlerPool::Worker() {
  std::unique_lock lk(mu_);
  --starting_;
  for (;;) {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      const Wake w = NextWake();  // more waiting: the next thread is called now
      lk.unlock();
      Do(w);
      task();
      task = nullptr;  // captured state dies outside the lock
      lk.lock();
    }
    if (stop_) break;
    if (spinning_ == 0) {
      // Watch the queue a little before sleeping. A task queued meanwhile
      // is seen here or, once the lock is taken back, in tasks_: Submit
      // wakes nobody only while this thread counts as watching.
      ++spinning_;
      lk.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0; ++i) {
        CpuRelax();
        if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lk.lock();
      --spinning_;
      if (!tasks_.empty() || stop_) continue;
    }
    // A thread leaves its sleep by taking a wake-up (or at stop, or once
    // idle for the whole timeout), so that every wake-up given is taken by
    // exactly one thread, even when the task it was given for has already
    // been taken by another, or the wait ends just as it is given.
    ++idle_;
    const bool woke = cv_.wait_for(lk, idle_timeout_, [&] { return stop_ || wakes_ > 0; });
    --idle_;
    if (wakes_ > 0) --wakes_;  // this thread's, or one it takes on its way out
    if (!woke) break;          // idle for the whole timeout
  }
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace platform::http
