// Chan<T>: a queue between tasks: the bounded queues and
// unbuffered hand-over points. Capacity n > 0: Send blocks while n values are
// queued. Capacity 0: Send returns only once a receiver has taken the value.
// Close wakes every waiter: senders fail, receivers drain what is queued and
// then get nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "platform/sync/event.h"

namespace platform::sync {

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends v; false when the channel is closed (v is then dropped). On an
  // unbuffered channel, true means a receiver has taken v.
  bool Send(T v) { return SendUntil(std::move(v), nullptr, std::nullopt) == SendResult::kSent; }

  enum class SendResult { kSent, kClosed, kCancelled, kTimeout };
  // Send that gives up when cancel (if not null) is set or the deadline passes.
  // A send that can complete at once does so even when cancel is already set
  // or the deadline has passed (as a receive of a queued value does).
  // On an unbuffered channel a value that was queued but not yet taken when
  // giving up is withdrawn, so a cancelled send never delivers later.
  SendResult SendUntil(T v, const Event* cancel,
                       std::optional<std::chrono::steady_clock::time_point> deadline) {
    // The hook is armed before taking mu_: an event that is already set runs
    // it at once, and it takes mu_ itself.
    CancelHook hook(cancel, this);
    std::unique_lock lk(mu_);
    auto stop = [&] { return closed_ || (cancel && cancel->IsSet()); };
    auto wait = [&](auto pred) {
      while (!pred()) {
        if (stop()) return false;
        if (deadline) {
          if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && !pred()) return false;
        } else {
          cv_.wait(lk);
        }
      }
      return true;
    };
    // A closed channel takes nothing, even when it has room.
    if (closed_) return SendResult::kClosed;
    size_t limit = capacity_ == 0 ? 1 : capacity_;
    if (!wait([&] { return queue_.size() < limit && (capacity_ > 0 || !pending_); })) {
      return Why(cancel);
    }
    queue_.push_back(std::move(v));
    cv_.notify_all();
    if (capacity_ > 0) return SendResult::kSent;
    pending_ = true;
    uint64_t ticket = ++sent_;
    if (!wait([&] { return taken_ >= ticket; })) {
      if (taken_ < ticket) {  // withdraw the value nobody took
        queue_.pop_back();
        pending_ = false;
        cv_.notify_all();
        return Why(cancel);
      }
    }
    return SendResult::kSent;
  }

  // Receives a value; nullopt once the channel is closed and empty.
  std::optional<T> Recv() { return RecvUntil(nullptr, std::nullopt); }

  // Receive that also wakes when cancel is set or the deadline passes (then
  // nullopt). Check cancel->IsSet() or Closed() to tell why.
  std::optional<T> RecvUntil(const Event* cancel,
                             std::optional<std::chrono::steady_clock::time_point> deadline) {
    CancelHook hook(cancel, this);  // before mu_, as in SendUntil
    std::unique_lock lk(mu_);
    while (queue_.empty()) {
      if (closed_ || (cancel && cancel->IsSet())) return std::nullopt;
      if (deadline) {
        if (cv_.wait_until(lk, *deadline) == std::cv_status::timeout && queue_.empty()) {
          return std::nullopt;
        }
      } else {
        cv_.wait(lk);
      }
    }
    T v = std::move(queue_.front());
    queue_.pop_front();
    if (capacity_ == 0) {
      pending_ = false;
      ++taken_;
    }
    cv_.notify_all();
    return v;
  }

  // Non-blocking receive.
  std::optional<T> TryRecv() {
    std::lock_guard lk(mu_);
    if (queue_.empty()) return std::nullopt;
    T v = std::move(queue_.front());
    queue_.pop_front();
    if (capacity_ == 0) {
      pending_ = false;
      ++taken_;
    }
    cv_.notify_all();
    return v;
  }

  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return queue_.size();
  }
  size_t Capacity() const { return capacity_; }

  // Wakes waiters so they re-check their cancel events (used by Event).
  void Poke() {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }

 private:
  // Registers this channel with cancel for the duration of a wait, so that
  // setting the event wakes the waiter.
  struct CancelHook {
    CancelHook(const Event* e, Chan* c) : e_(e) {
      if (e_) id_ = e_->OnSet([c] { c->Poke(); });
    }
    ~CancelHook() {
      if (e_) e_->RemoveOnSet(id_);
    }
    const Event* e_;
    uint64_t id_ = 0;
  };
  SendResult Why(const Event* cancel) const {
    if (closed_) return SendResult::kClosed;
    if (cancel && cancel->IsSet()) return SendResult::kCancelled;
    return SendResult::kTimeout;
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> queue_;   // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  bool pending_ = false;  // unbuffered: a value waits to be taken
  uint64_t sent_ = 0, taken_ = 0;
};

}  // namespace platform::sync
