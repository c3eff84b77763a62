// WaitGroup: counts work in progress; Wait blocks until the count is zero.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform::sync {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lk(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return count_ <= 0; });
  }
  // True when the count reached zero before the timeout.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace platform::sync
