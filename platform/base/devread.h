// Reading a block device past its page cache.
//
// A pass over a whole disk read through the page cache fills the cache with
// data nobody reads again (evicting what others use; a block device's cache
// is dropped anyway when its last handle closes) and pays for allocating and
// copying through it, which is most of the cost of a pass over a disk that
// is not cached. Read with O_DIRECT instead, the device writes straight into
// the reader's buffer. The kernel writes dirty cached pages of a range back
// before a direct read of it, so such a read sees what buffered writers
// wrote, flushed or not.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/fd.h"

namespace platform {

// What the buffer, the offset and the length of a direct read are multiples
// of: a page, which the logical block size of every device read directly
// divides.
inline constexpr int64_t kDirectReadAlignment = 4096;

// Opens path again for reading with O_DIRECT when plain, a handle open on
// it, is a block device whose logical block size divides
// kDirectReadAlignment, and the new handle is of the very same device.
// Otherwise, or when that open fails, no handle: the reads then go through
// plain.
UniqueFd OpenDirectRead(const std::string& path, int plain);

// The read handles of one pass over a device: the plain one (not owned) and
// a direct one, when the device has it. Reads go through the direct handle
// until the device refuses one (EINVAL, e.g. a buffer or range that does not
// line up with its blocks); then that read and every later one go through
// the plain handle. Safe to share between threads.
class DeviceReads {
 public:
  DeviceReads(int plain, UniqueFd direct)
      : plain_(plain), direct_(std::move(direct)), use_direct_(direct_.valid()) {}
  DeviceReads(const DeviceReads&) = delete;
  DeviceReads& operator=(const DeviceReads&) = delete;

  // Whether the reads still go past the cache.
  bool Direct() const { return use_direct_.load(std::memory_order_relaxed); }
  // The handle the next read goes through.
  int Fd() const { return Direct() ? direct_.get() : plain_; }
  // After a read through fd failed with err: true when that was the direct
  // handle refusing it, and the reads from now on go through the plain one
  // (the caller makes the read again).
  bool FallBack(int fd, int err);
  // One pread(2) of up to n bytes at pos into buf, through Fd(), made again
  // on EINTR and, once, through the plain handle when the direct one
  // refuses it: the bytes read, or -1 with errno set.
  ssize_t Pread(void* buf, size_t n, int64_t pos);

 private:
  const int plain_;
  const UniqueFd direct_;
  std::atomic<bool> use_direct_;
};

}  // namespace platform
