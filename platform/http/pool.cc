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

void HandlerPool::Submit(std::function<void()> task) {
  std::unique_lock lk(mu_);
  tasks_.push_back(std::move(task));
  queued_.store(tasks_.size(), std::memory_order_release);
  // A thread is started only when none is idle enough to take the task:
  // queued tasks beyond the idle (and watching) count need new threads.
  if (tasks_.size() > idle_ + spinning_ && threads_ < max_threads_) {
    ++threads_;
    lk.unlock();
    std::thread([this] { Worker(); }).detach();
    return;
  }
  // A watching thread takes it without being woken.
  if (tasks_.size() <= spinning_) return;
  // Woken after the unlock: a thread woken under the lock would only block
  // on it again.
  lk.unlock();
  cv_.notify_one();
}

void HandlerPool::Worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      queued_.store(tasks_.size(), std::memory_order_relaxed);
      lk.unlock();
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
    ++idle_;
    bool woke = cv_.wait_for(lk, idle_timeout_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;  // idle for the whole timeout
  }
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace platform::http
