// The pool of handler threads: every request's handler runs as a task of its
// own. The pool grows when every thread is busy, up to a cap, and idle threads
// leave after a while, so many slow handlers never stall each other while
// small requests stay cheap (no thread start per request). A thread that
// runs out of tasks first watches the queue for a few microseconds before it
// sleeps, so that a stream of short tasks is taken up without a wake-up
// (a futex call on both sides) per task.
//
// Threads are woken (or started) one at a time: while one is on its way to
// the queue, a new task wakes nobody, and a thread that takes a task and
// sees more waiting wakes the next. A burst of short tasks is then run by
// the few threads it needs, with one wake-up for each thread rather than one
// for each task, while a burst of long ones still gets a thread for every
// task, each started as soon as the one before has taken its task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace platform::http {

class HandlerPool {
 public:
  // max_threads: the cap; past it tasks queue until a thread frees.
  explicit HandlerPool(size_t max_threads = 1024,
                       std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~HandlerPool();  // waits for queued and running tasks
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  void Submit(std::function<void()> task);

  // Threads alive now (running or idle).
  size_t Threads() const;

  // The process-wide pool the server uses; never destroyed.
  static HandlerPool& Default();

 private:
  void Worker();
  // With the lock held: what must be done (after the unlock) so that the
  // queued tasks are taken: wake an idle thread, start one, or nothing.
  enum class Wake { kNone, kNotify, kStart };
  Wake NextWake();
  void Do(Wake w);

  const size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // tasks arrive / stop
  std::condition_variable exit_cv_;  // a thread left
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;                // threads asleep waiting for tasks
  size_t spinning_ = 0;            // threads watching the queue before they sleep
  size_t wakes_ = 0;               // wake-ups given to idle threads, not yet taken
  size_t starting_ = 0;            // threads started that have not yet looked at the queue
  std::atomic<size_t> queued_{0};  // tasks_.size(), for the watching thread
  bool stop_ = false;
};

}  // namespace platform::http
