// Unauthenticated peers cannot lock the services out: while one address
// holds 1000 silent TCP connections and 200 half-sent ClientHellos, and
// reconnects each one the service closes, real mutual-TLS clients are served
// at once, from another address and from the flooding address itself; the
// service's descriptors and memory stay bounded and come back afterwards.
// Both programs run inside the disk lab (handshake_flood_test.cmake), each
// started with a soft open-file limit of 1024, which it must raise; and with
// a hard limit of 1024, which must not make accepting fail under a flood.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "platform/process/process.h"
#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"
#include "tests/testcerts/client_hello.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

constexpr int kIdle = 1000;
constexpr int kPartial = 200;

// The flood: connections from 127.0.0.1 on one thread (epoll, non-blocking
// sockets), each silent or sending the first half of a ClientHello, and
// each opened again as soon as the service closes it.
class Flood {
 public:
  // sources: connections come from 127.0.0.1, or spread over that many
  // addresses from 127.0.0.10 on.
  Flood(int port, int idle, int partial, int sources = 1)
      : port_(port), sources_(sources), partial_(testcerts::ClientHelloBytes()) {
    partial_.resize(partial_.size() / 2);
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < idle + partial; ++i) Open(i < partial);
    thread_ = std::thread([this] { Run(); });
  }
  ~Flood() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      thread_.join();
    }
    for (auto& [fd, c] : conns_) close(fd);
    conns_.clear();
    if (ep_ >= 0) close(ep_);
    ep_ = -1;
  }
  // Connections established so far (first ones and reopened ones).
  uint64_t Connected() const { return connected_.load(); }
  // Connections the service closed.
  uint64_t Closed() const { return closed_.load(); }

 private:
  struct Conn {
    bool partial;
    bool connecting;
  };
  void Open(bool partial) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (sources_ > 1) {
      int one = 1;
      setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 9 + ++opened_ % sources_);
      if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "bind to the flood's source address: " << std::strerror(errno);
      }
    }
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0 && errno != EINPROGRESS) {
      close(fd);
      return;
    }
    conns_[fd] = Conn{partial, true};
    epoll_event ev{};
    ev.events = EPOLLOUT | EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Run() {
    epoll_event evs[256];
    while (!stop_) {
      int n = epoll_wait(ep_, evs, 256, 50);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        Conn& c = it->second;
        bool gone = evs[i].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP);
        if (!gone && (evs[i].events & EPOLLIN)) {
          char buf[4096];
          ssize_t k = recv(fd, buf, sizeof buf, 0);
          gone = k == 0 || (k < 0 && errno != EAGAIN);
        }
        if (!gone && c.connecting && (evs[i].events & EPOLLOUT)) {
          c.connecting = false;
          connected_.fetch_add(1);
          if (c.partial) send(fd, partial_.data(), partial_.size(), MSG_NOSIGNAL);
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLRDHUP;
          ev.data.fd = fd;
          epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
        }
        if (gone) {
          bool partial = c.partial;
          if (!c.connecting) closed_.fetch_add(1);
          conns_.erase(it);
          close(fd);
          Open(partial);
        }
      }
    }
  }

  const int port_;
  const uint32_t sources_;
  uint32_t opened_ = 0;
  std::string partial_;
  int ep_ = -1;
  std::unordered_map<int, Conn> conns_;  // the flood thread's, until Stop
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connected_{0}, closed_{0};
  std::thread thread_;
};

size_t OpenFiles(pid_t pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// Resident memory in KiB.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) return std::stol(l.substr(6));
  }
  return -1;
}

// "Max open files" soft and hard limits.
std::pair<std::string, std::string> OpenFileLimits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("Max open files", 0) == 0) {
      std::istringstream ss(l.substr(14));
      std::string soft, hard;
      ss >> soft >> hard;
      return {soft, hard};
    }
  }
  return {};
}

struct Service {
  const char* name;
  const char* program;
  const char* path;  // a cheap route
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

class HandshakeFlood : public ::testing::TestWithParam<Service> {
 protected:
  // The service as its own child of a shell that sets its open-file limit
  // (ulimit's options).
  std::unique_ptr<Child> Start(const Certs& certs, int port, const std::string& limit) {
    const Service& s = GetParam();
    std::vector<std::string> args{"-c", "ulimit " + limit + " && exec \"$0\" \"$@\"",
                                  BinPath(s.program)};
    for (std::string& a : RunArgs(certs, port)) args.push_back(std::move(a));
    return std::make_unique<Child>("/bin/sh", args);
  }
  // One request on a new connection (a full handshake); how long it took,
  // or -1 ms when it was not served.
  std::chrono::milliseconds Request(const Certs& certs, int port, const char* from,
                                    std::chrono::milliseconds timeout, std::string* error) {
    Client c(certs, port, Proto::kH2);
    c.SetLocalAddress(from);
    c.SetTimeout(timeout);
    auto start = Clock::now();
    Response r = c.Get(GetParam().path);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    if (r.code != CURLE_OK || r.status == 0) {
      *error = r.error;
      return std::chrono::milliseconds(-1);
    }
    return took;
  }
};

TEST_P(HandshakeFlood, RealClientsAreServedThroughoutAndResourcesComeBack) {
  // The flood needs its 1200 descriptors here and there.
  unsigned long long limit = platform::process::RaiseOpenFileLimit();
  if (limit < 4096) GTEST_SKIP() << "hard open-file limit " << limit << " is too low for the flood";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  const int port = FreePort();
  auto service = Start(certs, port, "-Sn 1024");
  ASSERT_TRUE(WaitListening(port)) << service->Stderr();
  const pid_t pid = service->pid();
  auto [soft, hard] = OpenFileLimits(pid);
  EXPECT_EQ(soft, hard) << "the soft open-file limit was not raised";

  std::string error;
  for (int i = 0; i < 3; ++i)
    ASSERT_GE(Request(certs, port, "127.0.0.2", 10s, &error).count(), 0) << error;
  const size_t fds_before = OpenFiles(pid);
  const long rss_before = RssKiB(pid);

  size_t fds_max = 0;
  long rss_max = 0;
  auto sample = [&] {
    fds_max = std::max(fds_max, OpenFiles(pid));
    rss_max = std::max(rss_max, RssKiB(pid));
  };
  std::vector<long> other_ms, same_ms;
  {
    Flood flood(port, kIdle, kPartial);
    for (auto deadline = Clock::now() + 20s; flood.Connected() < kIdle + kPartial;) {
      ASSERT_LT(Clock::now(), deadline)
          << "the flood got only " << flood.Connected() << " connections";
      std::this_thread::sleep_for(10ms);
    }
    // Long enough for the silent connections to be cut by time and
    // reconnected several times over.
    for (auto end = Clock::now() + 8s; Clock::now() < end;) {
      sample();
      auto took = Request(certs, port, "127.0.0.2", 5s, &error);
      EXPECT_GE(took.count(), 0) << "from 127.0.0.2: " << error;
      // A client that had to wait for a flood connection to give up its
      // place would wait for the ClientHello time limit (3 s): each is
      // served well before it. (How fast, the median below says; a loaded
      // machine stretches single requests.)
      EXPECT_LT(took, 2500ms) << "from 127.0.0.2";
      other_ms.push_back(took.count());
      if (other_ms.size() % 5 == 0) {
        took = Request(certs, port, "127.0.0.1", 5s, &error);
        EXPECT_GE(took.count(), 0) << "from 127.0.0.1: " << error;
        EXPECT_LT(took, 5s) << "from 127.0.0.1";
        same_ms.push_back(took.count());
      }
      sample();
    }
    std::cout << GetParam().name << ": the flood connected " << flood.Connected() << " times, "
              << flood.Closed() << " closed by the service\n";
    EXPECT_GT(flood.Closed(), 0u);
  }
  std::sort(other_ms.begin(), other_ms.end());
  std::sort(same_ms.begin(), same_ms.end());
  ASSERT_FALSE(other_ms.empty());
  ASSERT_FALSE(same_ms.empty());
  EXPECT_LT(other_ms[other_ms.size() / 2], 1000) << "median from 127.0.0.2, ms";
  std::cout << GetParam().name << ": from 127.0.0.2 " << other_ms.size() << " requests, median "
            << other_ms[other_ms.size() / 2] << " ms, max " << other_ms.back()
            << " ms; from 127.0.0.1 " << same_ms.size() << ", max " << same_ms.back() << " ms\n"
            << GetParam().name << ": descriptors " << fds_before << " before, at most " << fds_max
            << " during; RSS " << rss_before / 1024 << " MiB before, at most " << rss_max / 1024
            << " MiB during\n";
  // Bounded: the service holds no more than the flood's connections (each
  // until its time limit), and little memory for them.
  EXPECT_LT(fds_max, fds_before + kIdle + kPartial + 32);
  // (Under AddressSanitizer freed memory is held in quarantine: no figure
  // for memory holds there.)
  if (kMemoryChecked) {
    EXPECT_LT(rss_max, rss_before + 64 * 1024);
  }

  // Back once the flood has gone.
  size_t fds_after = 0;
  for (auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
    fds_after = OpenFiles(pid);
    if (fds_after <= fds_before + 4) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(fds_after, fds_before + 4);
  long rss_after = RssKiB(pid);
  std::cout << GetParam().name << ": descriptors " << fds_after << " after, RSS "
            << rss_after / 1024 << " MiB after\n";
  if (kMemoryChecked) {
    EXPECT_LT(rss_after, rss_before + 32 * 1024);
  }
  EXPECT_GE(Request(certs, port, "127.0.0.1", 5s, &error).count(), 0) << error;

  service->Signal(SIGTERM);
  service->Wait(20s);
  // Each connection cut by time is logged, as any failed handshake.
  std::cout << GetParam().name << ": " << Lines(service->Stderr()).size() << " log lines\n";
}

// With a hard limit of 1024 open files the service keeps its
// unauthenticated connections to a quarter of them: a flood of 1200 silent
// connections from 30 addresses, each reopened when closed, never makes
// accepting fail, and real clients are served throughout.
TEST_P(HandshakeFlood, LowOpenFileLimitIsNotALockOut) {
  unsigned long long limit = platform::process::RaiseOpenFileLimit();
  if (limit < 4096) GTEST_SKIP() << "hard open-file limit " << limit << " is too low for the flood";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  const int port = FreePort();
  auto service = Start(certs, port, "-n 1024");
  ASSERT_TRUE(WaitListening(port)) << service->Stderr();
  const pid_t pid = service->pid();
  EXPECT_EQ(OpenFileLimits(pid), std::make_pair(std::string("1024"), std::string("1024")));
  std::string error;
  size_t fds_max = 0;
  std::vector<long> ms;
  {
    Flood flood(port, 1200, 0, 30);
    for (auto deadline = Clock::now() + 20s; flood.Connected() < 1200;) {
      ASSERT_LT(Clock::now(), deadline)
          << "the flood got only " << flood.Connected() << " connections";
      std::this_thread::sleep_for(10ms);
    }
    for (auto end = Clock::now() + 3s; Clock::now() < end;) {
      fds_max = std::max(fds_max, OpenFiles(pid));
      auto took = Request(certs, port, "127.0.0.2", 5s, &error);
      EXPECT_GE(took.count(), 0) << "from 127.0.0.2: " << error;
      EXPECT_LT(took, 2500ms) << "from 127.0.0.2";  // as above
      ms.push_back(took.count());
    }
    std::cout << GetParam().name << ": the flood connected " << flood.Connected() << " times\n";
    EXPECT_GT(flood.Closed(), 0u);
  }
  std::sort(ms.begin(), ms.end());
  ASSERT_FALSE(ms.empty());
  std::cout << GetParam().name << ": " << ms.size() << " requests, max " << ms.back()
            << " ms; at most " << fds_max << " descriptors of 1024\n";
  EXPECT_LT(fds_max, 1024u);
  service->Signal(SIGTERM);
  service->Wait(20s);
  EXPECT_EQ(service->Stderr().find("Accept error"), std::string::npos) << service->Stderr();
}

INSTANTIATE_TEST_SUITE_P(Services, HandshakeFlood,
                         ::testing::Values(Service{"replicator", "replicator", "/api/v1/dev"},
                                           Service{"writer", "vantor-writer",
                                                   "/api/v1/dev/sdb/release"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
