/*
 * Closes owned descriptors.
 */
#include "platform/base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  if (fd_ < 0) return 0;
  // Releasing first keeps the destructor from closing the same number again.
  const int rc = ::close(release());
  return rc == 0 ? 0 : errno;
}

}  // namespace platform
