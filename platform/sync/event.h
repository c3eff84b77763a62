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
    {
      std::lock_guard lk(mu_);
      if (set_) return;
      set_ = true;
      cv_.notify_all();
    }
    // The hooks run under hooks_mu_, so RemoveOnSet returns only once no
    // hook of its caller can still be running: whatever a hook refers to may
    // be destroyed right after.
    std::lock_guard hk(hooks_mu_);
    for (auto& [id, f] : hooks_) f();
    hooks_.clear();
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

  // Calls f (from the setting thread, outside the event's own lock) when the
  // event is set; at once, on this thread, if it already is. Returns an id
  // for RemoveOnSet. f must not call OnSet or RemoveOnSet of this event.
  uint64_t OnSet(std::function<void()> f) const {
    {
      std::lock_guard hk(hooks_mu_);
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
  // Removes a hook; when it returns, the hook is not running and never will.
  void RemoveOnSet(uint64_t id) const {
    std::lock_guard hk(hooks_mu_);
    hooks_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  // Lock order: hooks_mu_ before mu_; hooks run holding hooks_mu_ only.
  mutable std::mutex hooks_mu_;
  mutable uint64_t next_id_ = 0;                             // guarded by hooks_mu_
  mutable std::map<uint64_t, std::function<void()>> hooks_;  // guarded by hooks_mu_
};

}  // namespace platform::sync
