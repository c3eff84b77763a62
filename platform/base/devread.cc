/*
 * Opens a second, uncached handle on a block device and reads through it until a refusal switches
 * the shared flag to the plain handle.
 */
#include "platform/base/devread.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

UniqueFd OpenDirectRead(const std::string& path, int plain) {
  struct stat sb;
  if (::fstat(plain, &sb) != 0 || !S_ISBLK(sb.st_mode)) return {};
  int block = 0;
  if (::ioctl(plain, BLKSSZGET, &block) != 0 || block <= 0 || block > kDirectReadAlignment ||
      kDirectReadAlignment % block != 0) {
    return {};
  }
  UniqueFd direct(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
  struct stat db;
  // The path is resolved afresh here and may by now name something else, so the device numbers
  // must match.
  if (!direct.valid() || ::fstat(direct.get(), &db) != 0 || !S_ISBLK(db.st_mode) ||
      db.st_rdev != sb.st_rdev) {
    return {};
  }
  return direct;
}

bool DeviceReads::FallBack(int fd, int err) {
  // The test is on the fd that failed, not on the flag, so a thread refused after another one
  // switched still retries.
  if (err != EINVAL || !direct_.valid() || fd != direct_.get()) return false;
  use_direct_.store(false, std::memory_order_relaxed);
  return true;
}

ssize_t DeviceReads::Pread(void* buf, size_t n, int64_t pos) {
  for (;;) {
    const int fd = Fd();
    const ssize_t got = ::pread(fd, buf, n, pos);
    if (got >= 0) return got;
    const int err = errno;
    if (err == EINTR || FallBack(fd, err)) continue;
    errno = err;
    return -1;
  }
}

}  // namespace platform
