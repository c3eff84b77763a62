#include "platform/http/pool.h"

#include <thread>

namespace platform::http {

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
  // A thread is started only when none is idle enough to take the task:
  // queued tasks beyond the idle count need new threads.
  if (tasks_.size() > idle_ && threads_ < max_threads_) {
    ++threads_;
    lk.unlock();
    std::thread([this] { Worker(); }).detach();
    return;
  }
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
      lk.unlock();
      task();
      task = nullptr;  // captured state dies outside the lock
      lk.lock();
    }
    if (stop_) break;
    ++idle_;
    bool woke = cv_.wait_for(lk, idle_timeout_, [&] { return stop_ || !tasks_.empty(); });
    --idle_;
    if (!woke) break;  // idle for the whole timeout
  }
  --threads_;
  exit_cv_.notify_all();
}

}  // namespace platform::http
