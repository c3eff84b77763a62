// Readiness datagrams, received on sockets of the test's own: a path in the
// file system, a name in the abstract namespace, and none without the
// variable.
#include "platform/process/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform::process {
namespace {

// A datagram socket bound to a path or, with a leading "@", an abstract name.
class Receiver {
 public:
  explicit Receiver(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, name.data(), name.size());
    if (name[0] == '@') a.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~Receiver() {
    ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // The next datagram, or nullopt when none comes within timeout_ms.
  std::optional<std::string> Next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

class NotifyTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
  std::string SocketPath() const {
    return (std::filesystem::temp_directory_path() /
            ("notify-test-" + std::to_string(::getpid()) + ".sock"))
        .string();
  }
};

TEST_F(NotifyTest, SendsToThePathOrAbstractNameInTheVariable) {
  for (const std::string& name : {SocketPath(), "@notify-test-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(name);
    Receiver r(name);
    ASSERT_TRUE(r.bound());
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    EXPECT_TRUE(Notify("READY=1").ok());
    EXPECT_EQ(r.Next(5000), "READY=1");
    EXPECT_TRUE(Notify("STOPPING=1").ok());
    EXPECT_EQ(r.Next(5000), "STOPPING=1");
  }
}

TEST_F(NotifyTest, NothingIsSentWithoutTheVariable) {
  Receiver r(SocketPath());
  ASSERT_TRUE(r.bound());
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(Notify("READY=1").ok());
  ::setenv("NOTIFY_SOCKET", "", 1);
  EXPECT_TRUE(Notify("READY=1").ok());
  // Both calls returned before this one: a datagram sent would be queued.
  EXPECT_EQ(r.Next(0), std::nullopt);
}

TEST_F(NotifyTest, UnusableAddressesAreErrors) {
  EXPECT_EQ(NotifySocket("relative.sock", "READY=1").message(),
            "notify: unusable socket address \"relative.sock\"");
  EXPECT_FALSE(NotifySocket("/" + std::string(200, 'x'), "READY=1").ok());
  const std::string gone = SocketPath() + ".gone";
  EXPECT_EQ(NotifySocket(gone, "READY=1").message(),
            "notify: send to " + gone + ": No such file or directory");
}

}  // namespace
}  // namespace platform::process
