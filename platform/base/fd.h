// The owner of a file descriptor.
#pragma once

namespace platform {

// Owns one file descriptor (or none: -1) and closes it when dropped, on every
// path. Movable, not copyable.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned; -1 when there is none.
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives the descriptor up to the caller, who then closes it.
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its close error is lost) and owns fd.
  void reset(int fd = -1) noexcept;
  // Closes the descriptor now: 0, or the errno of close (where a deferred
  // write error shows). The descriptor is given up either way.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace platform
