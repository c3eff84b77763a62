// The HTTPS server both services serve with: mutual TLS, HTTP/2 and
// HTTP/1.1 chosen through ALPN, each request's handler on a task of its own,
// graceful shutdown with a deadline.
//
//   platform::http::Server srv(":4433", router, tls_config);
//   platform::Error err = srv.ListenAndServeTLS();  // blocks
//
// From another thread, srv.Shutdown(deadline) stops it; ListenAndServeTLS
// then returns an error for which IsServerClosed is true.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/http/http.h"
#include "platform/tls/tls.h"

namespace platform::http {

// Counters a server keeps for its owner's metrics; updated without locks.
struct ServerStats {
  std::atomic<int64_t> open_connections{0};  // accepted and not yet closed
  std::atomic<uint64_t> connections_total{0};
  std::atomic<uint64_t> tls_handshake_failures{0};  // a handshake that ended in an error
};

struct ServerOptions {
  // A connection must have sent its whole TLS ClientHello within this time
  // of being accepted, or it is closed.
  std::chrono::milliseconds hello_timeout{std::chrono::seconds(3)};
  // Its TLS handshake must end within this time of being accepted.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(10)};
  // Connections not yet through their handshake: at most max_handshakes in
  // all, and at most max_handshakes_per_peer past the ClientHello from one
  // peer (an IPv4 address, an IPv6 /64). Accepting never waits: past a
  // bound the newcomer is admitted and an older connection closed, the
  // peer's oldest handshake past its own bound, past the total one the
  // oldest connection of the peer holding the most, those without a whole
  // ClientHello first (see admission.h). The total bound is at most a
  // quarter of the soft open-file limit when the server is made.
  size_t max_handshakes = 4096;
  size_t max_handshakes_per_peer = 64;
  // An authenticated connection with nothing in progress (HTTP/1.1 between
  // requests, HTTP/2 with no stream open) is closed once it has stayed so
  // this long; HTTP/2 says GOAWAY first. Zero: never.
  std::chrono::milliseconds idle_timeout{std::chrono::minutes(3)};
  // Threads running the connections' I/O (0: from the processor count, 1 to
  // 4); accepting has one more of its own.
  size_t io_threads = 0;
  // Where the server counts its connections; none when null. Not owned: it
  // must outlive the server.
  ServerStats* stats = nullptr;
};

class Server {
 public:
  // addr is "host:port" with a literal address or none; an empty host means
  // every local address, IPv4 and IPv6 (":4433"). The handler serves every
  // request. The TLS context must require a client certificate (as
  // tls::NewServerConfig's does); the server sets its ALPN choice ("h2",
  // then "http/1.1") and a session id context on it. Once a client is
  // authenticated no read or write timeout applies, except a body's own
  // SetReadTimeout; an idle one does (ServerOptions::idle_timeout).
  Server(std::string addr, Handler handler, tls::ServerConfig tls, ServerOptions options = {});
  // Closes every connection at once and waits for the handlers in progress
  // to return (their reads and writes fail).
  ~Server();  // NOLINT(bugprone-exception-escape): see server.cc
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; errors read as Go prints them ("listen tcp :4433:
  // bind: address already in use"). Port 0 picks a free port (see Port).
  platform::Error Listen();
  // The bound port, after Listen.
  int Port() const;
  // Accepts and serves until Shutdown (then an error for which
  // IsServerClosed holds) or until accepting fails for good. Listens first
  // when Listen was not called.
  platform::Error Serve();
  // Listen and Serve.
  platform::Error ListenAndServeTLS();

  // Stops accepting, closes idle connections (HTTP/2: GOAWAY, then close
  // when its streams end), and waits until every connection has closed or
  // the deadline has passed: then "context deadline exceeded", and the
  // requests still running go on.
  platform::Error Shutdown(std::chrono::steady_clock::time_point deadline);

  // The error Serve returns after Shutdown: "http: Server closed".
  static bool IsServerClosed(const platform::Error& err);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::http
