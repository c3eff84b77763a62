/*
 * Sends a state string as one datagram to a Unix socket, taken from the environment by Notify or
 * given to NotifySocket, which does the work on a descriptor opened and closed within the call.
 */
#include "platform/process/notify.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/base/format.h"

namespace platform::process {

Error Notify(std::string_view state) {
  const char* path = ::getenv("NOTIFY_SOCKET");
  if (path == nullptr || *path == '\0') return {};
  return NotifySocket(path, state);
}

Error NotifySocket(const std::string& socket_path, std::string_view state) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An empty path is refused too, as its first character reads as NUL. The size limit leaves room
  // for a terminating NUL.
  if ((socket_path[0] != '/' && socket_path[0] != '@') ||
      socket_path.size() >= sizeof addr.sun_path) {
    return Error::New("notify: unusable socket address " + Quote(socket_path));
  }
  memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  // An abstract address is the name after a NUL byte, its length exact.
  if (socket_path[0] == '@') addr.sun_path[0] = '\0';
  // A file path counts its NUL: "/a/b" gives 4 + 1, "@ab" gives 3.
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                               socket_path.size() + (socket_path[0] == '/'));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::New(Sprintf("notify: socket: %s", strerror(errno)));
  ssize_t n;
  do {
    n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
                 len);
  } while (n < 0 && errno == EINTR);
  // Saved because close may change errno.
  const int err = errno;
  ::close(fd);
  if (n < 0)
    return Error::New(Sprintf("notify: send to %s: %s", socket_path.c_str(), strerror(err)));
  return {};
}

}  // namespace platform::process
