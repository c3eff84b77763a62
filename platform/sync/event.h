// Event: a one-shot signal. Set once (later Sets do nothing); Wait blocks
// until set; WaitFor/WaitUntil give up at a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace platform::sync {

class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    std::map<uint64_t, std::function<void()>> hooks;
    {
      std::lock_guard lk(mu_);
      if (set_) return;
      set_ = true;
      hooks = hooks_;
      cv_.notify_all();
    }
    for (auto& [id, f] : hooks) f();
  }
  bool IsSet() const {
    std::lock_guard lk(mu_);
    return set_;
  }
  void Wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return set_; });
  }
  // True when set before the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return set_; });
  }
  bool WaitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return set_; });
  }

  // Calls f (from the setting thread, outside the lock) when the event is
  // set; at once if it already is. Returns an id for RemoveOnSet.
  uint64_t OnSet(std::function<void()> f) const {
    {
      std::lock_guard lk(mu_);
      if (!set_) {
        uint64_t id = ++next_id_;
        hooks_.emplace(id, std::move(f));
        return id;
      }
    }
    f();
    return 0;
  }
  void RemoveOnSet(uint64_t id) const {
    std::lock_guard lk(mu_);
    hooks_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable uint64_t next_id_ = 0;
  mutable std::map<uint64_t, std::function<void()>> hooks_;
};

}  // namespace platform::sync
