// Pieces shared by the HTTP/1.1 and HTTP/2 connections of the server: the
// buffer sizes between handlers and connections, the handler tasks, the
// wake-up of a connection's I/O by handler threads, and small text helpers.
// The TLS stream and the response framing have headers of their own.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/framing.h"
#include "platform/http/http.h"
#include "platform/http/tls_stream.h"

namespace platform::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// Sizes of the buffers between handlers and connections.
inline constexpr size_t kWriteBatch = 256 * 1024;   // bytes handed to TLS at once
inline constexpr size_t kOutLimit = 256 * 1024;     // a handler's Write blocks past this
inline constexpr size_t kInLimit = 256 * 1024;      // HTTP/1.1 body read ahead
inline constexpr size_t kMaxHeaderBytes = 1 << 20;  // request header block limit
inline constexpr size_t kH1BufferBeforeChunking = 2048;
inline constexpr size_t kH2BufferBeforeData = 4096;

// What connections need from the server that owns them.
struct ServerHooks {
  Handler handler;
  // Count handler tasks in progress for Shutdown and the destructor: from
  // before a task is queued until everything it captured is destroyed.
  std::function<void()> handler_started;
  std::function<void()> handler_finished;
};

// Runs task on the handler pool, counted by hooks. The server waits for the
// count, so a task (and whatever it holds) never outlives the server and its
// I/O contexts. A task that holds a connection hands its references back to
// the connection's strand before it ends, so a connection is always
// destroyed by its own I/O thread (or by its context's destruction).
void RunHandlerTask(const ServerHooks& hooks, std::function<void()> task);

// Wakes a coroutine waiting on a connection's strand, from any thread. The
// waiter always checks its condition before waiting, and the wake-up runs on
// the strand, so no wake-up is lost.
class Waker {
 public:
  explicit Waker(const Strand& strand)
      : strand_(strand), timer_(strand, std::chrono::steady_clock::time_point::max()) {}
  asio::awaitable<void> Wait() {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Any thread.
  void Notify() {
    asio::post(strand_, [this] { timer_.cancel(); });
  }
  // On the strand.
  void NotifyHere() { timer_.cancel(); }

 private:
  Strand strand_;
  asio::steady_timer timer_;
};

// Ends a connection that has had nothing in progress for a while: armed when
// the connection becomes idle, disarmed when work starts. On the
// connection's strand only. The wake-up may come after the timer is gone:
// it reaches its action only while the arming it belongs to is current.
class IdleTimer {
 public:
  IdleTimer(const Strand& strand, std::chrono::milliseconds limit)
      : timer_(strand), limit_(limit), state_(std::make_shared<State>()) {}
  // The timer's own destruction cancels its wait; the state tells a
  // wake-up already queued that it is stale.
  ~IdleTimer() {
    state_->armed = false;
    ++state_->gen;
  }
  IdleTimer(const IdleTimer&) = delete;
  IdleTimer& operator=(const IdleTimer&) = delete;

  // Starts the wait unless it runs already (a zero limit: never). expire
  // runs once the connection has stayed idle for the whole limit.
  void Arm(std::function<void()> expire) {
    if (limit_.count() <= 0 || state_->armed) return;
    state_->armed = true;
    timer_.expires_after(limit_);
    timer_.async_wait([st = state_, gen = ++state_->gen,
                       expire = std::move(expire)](boost::system::error_code ec) {
      if (ec || !st->armed || st->gen != gen) return;
      st->armed = false;
      expire();
    });
  }
  void Disarm() {
    if (!state_->armed) return;
    state_->armed = false;
    ++state_->gen;
    timer_.cancel();
  }

 private:
  struct State {
    bool armed = false;
    unsigned gen = 0;
  };
  asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::shared_ptr<State> state_;
};

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped IPv6 shown as IPv4.
std::string FormatAddress(const tcp::endpoint& ep);
// Fills the target fields of r (request_uri must be set); false on a target
// that does not parse (a bad escape in the path).
bool ParseTarget(Request& r);

// Error texts.
platform::Error ErrConnectionClosed();

}  // namespace platform::http::internal
