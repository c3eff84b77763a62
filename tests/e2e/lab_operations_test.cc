// The services as an operator runs them, inside the disk lab: allow-lists
// that leave every other disk unlisted, unreadable and unwritable; log
// lines that say who did what; readiness told to a service manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/services.h"

namespace {

using e2e::Certs;
using e2e::Child;
using e2e::Client;
using e2e::Proto;
using e2e::Response;

DISKLAB_GUARD_ALL_TESTS();

// One service on a free port with the certificates and extra flags.
class Service {
 public:
  Service(const std::string& program, const Certs& certs, const std::vector<std::string>& extra)
      : port_(e2e::FreePort()), child_(e2e::BinPath(program), Args(certs, port_, extra)) {}
  bool Ready() { return e2e::WaitListening(port_); }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  static std::vector<std::string> Args(const Certs& certs, int port,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> a{"run",
                               "-listen-port",
                               std::to_string(port),
                               "-cert",
                               certs / "srv-cert.pem",
                               "-key",
                               certs / "srv-key.pem",
                               "-ca-cert",
                               certs / "ca-cert.pem"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  int port_;
  Child child_;
};

std::string Tok(const std::string& t) { return "X-Client-Token: " + t; }

TEST(AllowListTest, ReplicatorListsAndServesOnlyTheNamedDisks) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  // sdd1 is a partition: naming it exports nothing more.
  Service rep("replicator", certs, {"-disks", "sdb,sdd1"});
  ASSERT_TRUE(rep.Ready()) << rep.child().Stderr();
  for (Proto p : {Proto::kH1, Proto::kH2}) {
    SCOPED_TRACE(e2e::ProtoName(p));
    Client c(certs, rep.port(), p);
    Response list = c.Get("/api/v1/dev?brief=true");
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"device-name\": \"sdb\""), std::string::npos) << list.body;
    for (const char* other : {"sdc", "sdd", "sdd1"}) {
      EXPECT_EQ(list.body.find(std::string("\"device-name\": \"") + other + "\""),
                std::string::npos)
          << list.body;
    }
    struct {
      std::string path;
      long status;
    } cases[] = {
        {"/api/v1/dev/sdb?brief=true", 200},
        {"/device/sdb", 206},
        {"/api/v1/dev/sdc", 404},
        {"/api/v1/dev/sdc/chunks", 404},
        {"/device/sdc", 404},
        {"/device/sdd", 404},
        {"/device/sdd1", 404},
    };
    for (const auto& k : cases) {
      Response r = c.Get(k.path, {"Range: bytes=0-15"});
      EXPECT_EQ(r.status, k.status) << k.path;
      if (k.status == 404) {
        EXPECT_EQ(r.body, "resource not found") << k.path;
      }
    }
  }
}

// Disks that appear while the replicator runs: only a listed one is added.
TEST(AllowListTest, ReplicatorWatcherAddsOnlyTheNamedDisks) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service rep("replicator", certs, {"-disks", "sdc,sdy", "-watch-devices"});
  ASSERT_TRUE(rep.Ready()) << rep.child().Stderr();
  Client c(certs, rep.port(), Proto::kH2);
  auto listed = [&](const std::string& name) {
    Response r = c.Get("/api/v1/dev?brief=true");
    return r.body.find("\"device-name\": \"" + name + "\"") != std::string::npos;
  };
  EXPECT_TRUE(listed("sdc"));
  EXPECT_FALSE(listed("sdb"));
  // sdx is added first: once sdy shows, the watcher has passed over sdx.
  ASSERT_EQ(disklab::Run({"add", "sdx:1M"}), 0);
  ASSERT_EQ(disklab::Run({"add", "sdy:1M"}), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listed("sdy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(listed("sdy")) << rep.child().Stderr();
  EXPECT_FALSE(listed("sdx")) << rep.child().Stderr();
  EXPECT_EQ(c.Get("/device/sdx", {"Range: bytes=0-15"}).status, 404);
  (void)disklab::Run({"remove", "sdx"});
  (void)disklab::Run({"remove", "sdy"});
}

TEST(AllowListTest, WriterRefusesOtherDisksAndWritesNothingToThem) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  const std::string before_sdb = e2e::DeviceBytes("/dev/sdb", 4096);
  const std::string before_sdd1 = e2e::DeviceBytes("/dev/sdd1", 4096);
  Service writer("vantor-writer", certs, {"-allow-disks", "sdc"});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  const std::string data(4096, 'w');
  for (Proto p : {Proto::kH1, Proto::kH2}) {
    SCOPED_TRACE(e2e::ProtoName(p));
    Client c(certs, writer.port(), p);
    for (const char* refused : {"sdb", "sdd", "sdd1"}) {
      const std::string dev = std::string("/api/v1/dev/") + refused;
      for (const std::string& path : {dev + "/acquire", dev + "/release"}) {
        Response r = c.Get(path, {Tok("t1")});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "disk not allowed") << path;
      }
      Response w = c.Post(dev, {Tok("t1"), "X-Write-Offset: 0"}, data);
      e2e::ExpectResponse(p, writer.child(), w, 403, "disk not allowed", dev);
    }
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("t1")}).status, 200);
    Response w = c.Post("/api/v1/dev/sdc", {Tok("t1"), "X-Write-Offset: 512"}, data);
    EXPECT_EQ(w.status, 200) << w.body;
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("t1")}).status, 200);
    EXPECT_EQ(e2e::DeviceBytes("/dev/sdc", data.size(), 512), data);
  }
  EXPECT_EQ(e2e::DeviceBytes("/dev/sdb", 4096), before_sdb);
  EXPECT_EQ(e2e::DeviceBytes("/dev/sdd1", 4096), before_sdd1);
}

// The process log says who acquired and released a disk (by the token's
// first 8 characters, never the whole token) and why a request failed on
// the server's side.
TEST(WriterLogTest, AcquireReleaseAndServerFailuresAreLogged) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service writer("vantor-writer", certs, {});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  const std::string token = "0123456789abcdef-secret";
  Client c(certs, writer.port(), Proto::kH1);
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok(token)}).status, 200);
  // One byte past the end of the 4 MiB disk: the device refuses it.
  Response w = c.Post("/api/v1/dev/sdc", {Tok(token), "X-Write-Offset: 4194304"}, "x");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "server encountered an error: write /dev/sdc: no space left on device");
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok(token)}).status, 200);
  std::vector<std::string> log = writer.child().LogMessages();
  ASSERT_EQ(log.size(), 3u) << writer.child().Stderr();
  EXPECT_EQ(log[0], "acquired sdc (4194304 bytes) for token \"01234567\"");
  EXPECT_EQ(log[1].rfind("write to sdc at offset 4194304 from 127.0.0.1:", 0), 0u) << log[1];
  const std::string cause = " failed (500): write /dev/sdc: no space left on device";
  ASSERT_GT(log[1].size(), cause.size());
  EXPECT_EQ(log[1].substr(log[1].size() - cause.size()), cause) << log[1];
  EXPECT_EQ(log[2], "released sdc for token \"01234567\"");
  EXPECT_EQ(writer.child().Stderr().find("89abcdef"), std::string::npos);
}

// A datagram socket of the test's own in the abstract namespace, named as
// a service manager names it in NOTIFY_SOCKET ("@...").
class NotifyReceiver {
 public:
  NotifyReceiver() : name_("@vantor-notify-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
  }
  ~NotifyReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram within the timeout, or "" when none came.
  std::string Next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Connects to 127.0.0.1:port once; true when something accepts.
bool AcceptsNow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each service says READY=1 once it listens; the writer says STOPPING=1
// when its orderly stop begins. (The replicator has no orderly stop.)
TEST(ReadinessTest, ServicesNotifyTheManagerOnceListening) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  NotifyReceiver manager;
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  Service rep("replicator", certs, {});
  Service writer("vantor-writer", certs, {});
  ::unsetenv("NOTIFY_SOCKET");
  // The order of the two is theirs; each is listening when it says so.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager.Next(30000), "READY=1") << rep.child().Stderr() << writer.child().Stderr();
  }
  EXPECT_TRUE(AcceptsNow(rep.port()));
  EXPECT_TRUE(AcceptsNow(writer.port()));
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(manager.Next(30000), "STOPPING=1");
  EXPECT_EQ(writer.child().Wait(std::chrono::seconds(20)), 0) << writer.child().Stderr();
  EXPECT_EQ(manager.Next(0), "") << "nothing more";
}

// Without NOTIFY_SOCKET nothing is sent, and the services run as before.
TEST(ReadinessTest, NothingIsSentWithoutTheVariable) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  NotifyReceiver manager;
  ASSERT_TRUE(manager.bound());
  ::unsetenv("NOTIFY_SOCKET");
  Service writer("vantor-writer", certs, {});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(writer.child().Wait(std::chrono::seconds(20)), 0) << writer.child().Stderr();
  EXPECT_EQ(manager.Next(0), "");
}

}  // namespace
