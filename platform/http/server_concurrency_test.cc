// Handlers that block, clients that stall, bodies that stall, and graceful
// shutdown: none of them may hold up other requests, and nothing may grow
// without bound meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/pool.h"
#include "platform/http/server_test_util.h"

namespace platform::http::servertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConcurrencyTest : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Handle("/block", [this](ResponseWriter& w, Request&) {
      entered_.Set();
      release_.Wait();
      w.Write("released");
    });
  }
  void TearDown() override {
    release_.Set();
    ProtoTest::TearDown();
  }
  sync::Event entered_;
  sync::Event release_;
};

TEST_P(ConcurrencyTest, BlockedHandlerDoesNotHoldOtherConnections) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  for (int i = 0; i < 3; ++i) {
    Response r = testing::Get(Client(), Url("/fast"));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fast");
  }
  release_.Set();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

// Several streams on one HTTP/2 connection (one HTTP/1.1 connection each on
// the other protocol): the blocked one is released only when all the others
// are done, so they must have been served while it waited.
TEST_P(ConcurrencyTest, BlockedStreamDoesNotHoldItsNeighbours) {
  std::vector<testing::RequestSpec> specs = {{"GET", Url("/block"), ""}};
  for (int i = 0; i < 8; ++i) specs.push_back({"GET", Url("/fast"), ""});
  size_t fast_done = 0;
  std::vector<size_t> order;
  auto rs = testing::DoAll(Client(), specs, [&](size_t i, const Response&) {
    order.push_back(i);
    if (i != 0 && ++fast_done == specs.size() - 1) release_.Set();
  });
  ASSERT_EQ(order.size(), specs.size());
  EXPECT_EQ(order.back(), 0u);
  for (const auto& r : rs) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(rs[0].body, "released");
  if (h2()) {
    for (const auto& r : rs) EXPECT_EQ(r.http_version, 20);
  }
}

// A client that stops reading a large body blocks that handler's Write (the
// server does not buffer the body) while other clients are served.
TEST_P(ConcurrencyTest, StalledReaderBlocksOnlyItsHandler) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kTotal = 256ull << 20;
  std::atomic<size_t> written{0};
  Handle("/big", [&](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'z');
    w.header().Set("Content-Length", std::to_string(kTotal));
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      WriteResult r = w.Write(piece);
      if (r.err) return;
      written += r.n;
    }
  });
  sync::Event stalled, resume;
  size_t received = 0;
  auto o = Client();
  o.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (!stalled.IsSet()) {
      stalled.Set();
      resume.Wait();
    }
    return true;
  };
  Response big;
  std::thread t([&] { big = testing::Get(o, Url("/big")); });
  ASSERT_TRUE(stalled.WaitFor(10s));
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
  // The handler is held up by the stalled client: what it could write is
  // bounded by socket buffers and the flow-control window, far below the body.
  size_t w1 = written.load();
  std::this_thread::sleep_for(300ms);
  size_t w2 = written.load();
  EXPECT_LT(w2, 64u << 20) << "the server buffered a body its client does not read";
  EXPECT_LT(w2 - w1, 16u << 20);
  resume.Set();
  t.join();
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(written.load(), kTotal);
}

// A stalled request body: the handler's per-read bound fires, the handler
// answers, and the server serves others meanwhile and afterwards.
TEST_P(ConcurrencyTest, ReadTimeoutEndsAStalledBody) {
  std::atomic<bool> timed_out{false};
  std::string read_error;
  sync::Event handler_done;
  Handle("/slow-up", [&](ResponseWriter& w, Request& r) {
    r.body->SetReadTimeout(300ms);
    std::string got;
    auto start = Clock::now();
    platform::Error e = ReadAll(*r.body, got);
    if (e) {
      EXPECT_GE(Clock::now() - start, 250ms);
      read_error = e.message();
      timed_out = true;
      Error(w, "stalled", 408);
    }
    handler_done.Set();
  });
  // An upload that sends a first part and then nothing until released.
  sync::Event body_release;
  std::thread uploader([&] {
    auto o = Client();
    o.headers = {"Expect:"};
    o.timeout_ms = 20000;
    // libcurl reads the body through this callback; it blocks after 1000
    // bytes until the test lets it go, then gives up.
    struct Src {
      size_t sent = 0;
      sync::Event* release;
    } src{0, &body_release};
    testing::Response r =
        testing::Upload(o, Url("/slow-up"), 100000, [&src](char* buf, size_t len) -> long {
          if (src.sent < 1000) {
            size_t n = std::min(len, 1000 - src.sent);
            memset(buf, 'u', n);
            src.sent += n;
            return static_cast<long>(n);
          }
          src.release->Wait();
          return -1;  // abort
        });
    (void)r;
  });
  ASSERT_TRUE(handler_done.WaitFor(10s));
  EXPECT_TRUE(timed_out.load());
  EXPECT_NE(read_error.find("i/o timeout"), std::string::npos) << read_error;
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
  body_release.Set();
  uploader.join();
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
}

INSTANTIATE_BOTH_PROTOCOLS(ConcurrencyTest);

// Hundreds of requests multiplexed on one HTTP/2 connection: at most the 250
// streams the server allows are in their handlers at once (each on a pool
// thread); the client queues the rest, and every one is served.
TEST(StreamLimit, AtMost250StreamsAtOnceOnOneConnection) {
  ServerFixture f;
  std::mutex mu;
  int running = 0, peak = 0;
  f.Handle("/slow", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lk(mu);
      peak = std::max(peak, ++running);
    }
    std::this_thread::sleep_for(200ms);
    {
      std::lock_guard lk(mu);
      --running;
    }
    w.Write("ok");
  });
  f.StartServer();
  std::vector<testing::RequestSpec> specs(300, testing::RequestSpec{"GET", f.Url("/slow"), ""});
  auto rs = testing::DoAll(ClientFor(Proto::kHttp2, testcerts::Get().main), specs);
  for (const auto& r : rs) ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_LE(peak, 250);
  EXPECT_GT(peak, 100);  // past libcurl's own default: the server's limit is what holds
  f.StopServer();
}

// The handler pool grows while every thread is busy, up to its cap (further
// tasks wait their turn), and shrinks back when idle.
TEST(HandlerPool, GrowsToCapQueuesAndShrinks) {
  HandlerPool pool(3, 200ms);
  sync::Event release;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++started;
      release.Wait();
      ++finished;
    });
  }
  for (int i = 0; i < 200 && started.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 3);  // the cap: two tasks wait
  EXPECT_EQ(pool.Threads(), 3u);
  release.Set();
  for (int i = 0; i < 200 && finished.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 5);
  // A task submitted while threads idle reuses one of them.
  sync::Event ran;
  pool.Submit([&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_LE(pool.Threads(), 3u);
  for (int i = 0; i < 300 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
}

// Peers that connect and never finish a handshake: each is cut at the
// handshake deadline (logged as a read timeout), and while the bound of
// unfinished handshakes is reached the server waits instead of accepting,
// then serves the next client once one of them is gone.
TEST(HandshakeLimits, SilentPeersAreCutAndDoNotStarveOthers) {
  ServerFixture f;
  f.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  ServerOptions opts;
  opts.handshake_timeout = 1500ms;
  opts.max_handshakes = 2;
  f.StartServer(opts);
  ::testing::internal::CaptureStderr();
  int silent[2];
  for (int& fd : silent) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(f.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  std::this_thread::sleep_for(500ms);  // both accepted: the bound is reached
  auto start = Clock::now();
  Response r = testing::Get(ClientFor(Proto::kHttp2, testcerts::Get().main), f.Url("/fast"));
  auto took = Clock::now() - start;
  EXPECT_EQ(r.status, 200) << r.error;
  // Served only once a silent peer had been cut at its deadline (about a
  // second from now).
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 10s);
  for (int fd : silent) {
    char c;
    EXPECT_EQ(read(fd, &c, 1), 0);  // closed by the server
    close(fd);
  }
  std::this_thread::sleep_for(100ms);
  std::string err = ::testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t pos = 0;
       (pos = err.find("http: TLS handshake error from 127.0.0.1:", pos)) != std::string::npos;
       ++pos) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u) << err;
  EXPECT_NE(err.find("->127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": i/o timeout\n"), std::string::npos) << err;
  f.StopServer();
}

// ---------------------------------------------------------------------------
// Graceful shutdown

class ShutdownTest : public ::testing::TestWithParam<Proto>, public ServerFixture {
 protected:
  void SetUp() override {
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Handle("/block", [this](ResponseWriter& w, Request&) {
      entered_.Set();
      release_.Wait();
      w.Write("released");
    });
    StartServer();
  }
  void TearDown() override {
    release_.Set();
    if (serve_thread_.joinable()) serve_thread_.join();
    server_.reset();
  }
  ClientOptions Client() const { return ClientFor(GetParam(), testcerts::Get().main); }
  sync::Event entered_, release_;
};

TEST_P(ShutdownTest, IdleServerStopsAtOnce) {
  // A connection that served a request and now idles must not hold
  // Shutdown.
  testing::Session idle(Client());
  ASSERT_EQ(idle.Do("GET", Url("/fast")).status, 200);
  ASSERT_EQ(idle.Do("GET", Url("/fast")).status, 200);
  EXPECT_EQ(idle.connects(), 1);
  auto start = Clock::now();
  platform::Error e = server_->Shutdown(Clock::now() + 10s);
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(Clock::now() - start, 5s);
  serve_thread_.join();
  EXPECT_TRUE(Server::IsServerClosed(serve_err_));
  // No longer accepting.
  Response r = testing::Get(Client(), Url("/fast"));
  EXPECT_FALSE(r.ok());
}

TEST_P(ShutdownTest, WaitsForRequestInProgress) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  std::thread releaser([&] {
    std::this_thread::sleep_for(300ms);
    release_.Set();
  });
  platform::Error e = server_->Shutdown(Clock::now() + 10s);
  EXPECT_FALSE(e) << e.message();
  releaser.join();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

TEST_P(ShutdownTest, MissedDeadlineIsReportedAndRequestGoesOn) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  auto start = Clock::now();
  platform::Error e = server_->Shutdown(Clock::now() + 300ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 250ms);
  serve_thread_.join();
  EXPECT_TRUE(Server::IsServerClosed(serve_err_));
  // The request still running is not cut off.
  release_.Set();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

INSTANTIATE_BOTH_PROTOCOLS(ShutdownTest);

// The destructor ends connections at once; a handler blocked in Write on a
// client that does not read gets an error instead of hanging the server.
TEST(ServerLifetime, DestructorUnblocksWritingHandler) {
  ServerFixture f;
  std::atomic<bool> write_failed{false};
  sync::Event stalled, resume;
  f.Handle("/endless", [&](ResponseWriter& w, Request&) {
    std::string piece(256 * 1024, 'e');
    for (;;) {
      if (w.Write(piece).err) {
        write_failed = true;
        return;
      }
    }
  });
  f.StartServer();
  auto o = ClientFor(Proto::kHttp2, testcerts::Get().main);
  o.timeout_ms = 20000;
  o.on_body = [&](std::string_view) {
    if (!stalled.IsSet()) {
      stalled.Set();
      resume.Wait();
    }
    return false;
  };
  std::thread t([&] { testing::Get(o, f.Url("/endless")); });
  ASSERT_TRUE(stalled.WaitFor(10s));
  platform::Error e = f.server().Shutdown(Clock::now() + 100ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  // Destroy the server while the handler is blocked writing.
  f.Kill();
  EXPECT_TRUE(write_failed.load());
  resume.Set();
  t.join();
}

// Servers destroyed while their handlers are finishing: whichever thread lets
// go of a connection last, nothing of it (its timers, its socket, a
// handler's task) may outlive the server's I/O contexts; the sanitizers
// report a use after free otherwise. Each round's order is up to the
// scheduler, hence many rounds, with the handlers let go just before or
// while the destructor runs.
class TeardownTest : public ::testing::TestWithParam<Proto> {};

TEST_P(TeardownTest, DestroyedWithHandlersInFlight) {
  constexpr int kRounds = 40;
  constexpr size_t kRequests = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerFixture f;
    std::mutex mu;
    std::condition_variable cv;
    size_t entered = 0;
    sync::Event release;
    f.Handle("/hold", [&](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(mu);
        ++entered;
        cv.notify_all();
      }
      release.Wait();
      std::string body;
      (void)ReadAll(*r.body, body);  // fails once the connection is gone
      w.Write("released");
    });
    ServerOptions opts;
    opts.io_threads = 1 + round % 2;
    f.StartServer(opts);
    auto o = ClientFor(GetParam(), testcerts::Get().main);
    o.timeout_ms = 20000;
    o.headers = {"Expect:"};
    std::vector<testing::RequestSpec> specs(
        kRequests, testing::RequestSpec{"POST", f.Url("/hold"), std::string(300000, 'b')});
    std::thread client([&] { testing::DoAll(o, specs); });
    bool all_in;
    {
      std::unique_lock lk(mu);
      all_in = cv.wait_for(lk, 20s, [&] { return entered == kRequests; });
    }
    EXPECT_TRUE(all_in) << entered << " handlers entered";
    std::thread releaser;
    if (round % 2 == 0) {
      release.Set();
    } else {
      releaser = std::thread([&] { release.Set(); });
    }
    f.Kill();
    if (releaser.joinable()) releaser.join();
    client.join();
    if (!all_in) break;
  }
}

INSTANTIATE_BOTH_PROTOCOLS(TeardownTest);

}  // namespace
}  // namespace platform::http::servertest
