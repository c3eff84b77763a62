// The server's private state, shared by server.cc, h1.cc and h2.cc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/admission.h"
#include "platform/http/conn_internal.h"
#include "platform/http/server.h"

namespace platform::http {

namespace internal {

// One connection as the server sees it, for Shutdown and the destructor.
// Everything here is used on the connection's strand only.
struct ConnControl {
  explicit ConnControl(Strand s) : strand(std::move(s)) {}
  Strand strand;
  bool shutting_down = false;
  // Shutdown: close now if idle, else after the requests in progress.
  std::function<void()> on_shutdown;
  // The destructor: close now (null: on_shutdown is used).
  std::function<void()> on_kill;
};

// A connection in its handshake, as its time limit, Shutdown and admission
// reach it. Used on the connection's strand only.
struct HandshakeState {
  explicit HandshakeState(Strand s) : strand(std::move(s)) {}
  Strand strand;
  tcp::socket* sock = nullptr;  // the connection's socket, while it handshakes
  unsigned armed = 0;           // which arming of the time limit is current
  bool done = false;
  bool timed_out = false;
  bool dropped = false;  // closed to make room for a newer connection
  void Close() {
    boost::system::error_code e;
    if (!done && sock) sock->close(e);
  }
};

// A connection as the accept loop hands it over.
struct Accepted {
  std::chrono::steady_clock::time_point at;
  std::string first;   // bytes it had sent by then
  bool hello = false;  // first holds a whole ClientHello (or what is not one)
  Admission::Ticket ticket = 0;
  std::shared_ptr<HandshakeState> hs;
};

struct ConnInfo {
  std::string remote_text;  // "127.0.0.1:5555"
  tcp::endpoint local;
  tcp::endpoint remote;
  // Closed after this long with nothing in progress (zero: never).
  std::chrono::milliseconds idle_timeout{0};
};

asio::awaitable<void> ServeH1(std::unique_ptr<SslStream> stream,
                              std::shared_ptr<ConnControl> control, ConnInfo info,
                              ServerHooks hooks);
asio::awaitable<void> ServeH2(std::unique_ptr<SslStream> stream,
                              std::shared_ptr<ConnControl> control, ConnInfo info,
                              ServerHooks hooks);

// Sends close_notify (bounded by a short wait), then closes the socket.
asio::awaitable<void> CloseTls(SslStream& stream);

}  // namespace internal

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(std::string addr, Handler handler, tls::ServerConfig tls, ServerOptions options);

  void HandlerStarted();
  void HandlerFinished();
  void AddConn(const std::shared_ptr<internal::ConnControl>& c);
  void RemoveConn(const std::shared_ptr<internal::ConnControl>& c);
  // Soon after connections close, the memory they freed goes back to the
  // system (any thread; once for a burst of closes).
  void ReleaseFreedMemorySoon();
  internal::asio::awaitable<void> AcceptLoop(std::shared_ptr<Impl> self);
  // Sets up a connection just accepted and starts serving it (on its
  // strand).
  void StartConn(const std::shared_ptr<Impl>& self, const internal::Strand& strand,
                 internal::tcp::socket sock, internal::Accepted a);
  // Admits a connection just accepted on strand (its I/O strand, which the
  // handshake's drop posts to).
  internal::Accepted Admit(internal::tcp::socket& sock, const internal::Strand& strand);
  internal::asio::awaitable<void> ServeConn(std::shared_ptr<Impl> self, internal::tcp::socket sock,
                                            std::shared_ptr<internal::ConnControl> control,
                                            internal::Accepted a);

  const std::string addr;
  const Handler handler;
  const tls::ServerConfig tls;
  const ServerOptions options;

  // One thread per context; connections are spread over them, so a
  // connection's I/O stays on one thread and wakes no other.
  std::vector<std::unique_ptr<internal::asio::io_context>> ios;
  std::vector<internal::asio::executor_work_guard<internal::asio::io_context::executor_type>> works;
  std::vector<std::thread> threads;
  size_t next_io = 0;
  // The accept loop's own context and thread. What accepting allocates for
  // every connection and keeps after it closes (the socket's registration
  // with its I/O context, which that context pools for reuse) comes from
  // this thread's heap, packed together, not scattered among the I/O
  // threads' buffers, where each would keep a page of freed memory.
  std::unique_ptr<internal::asio::io_context> accept_io;
  std::optional<internal::asio::executor_work_guard<internal::asio::io_context::executor_type>>
      accept_work;
  std::thread accept_thread;
  internal::Strand accept_strand;
  internal::asio::steady_timer release_timer;  // on accept_strand
  std::atomic<bool> release_scheduled{false};
  std::unique_ptr<internal::tcp::acceptor> acceptor;
  int port = 0;
  std::string listen_text;  // "[::]:4433"
  std::atomic<bool> closing{false};
  internal::Admission admission;
  // Connections that gave way to newer ones and whose sockets their I/O
  // threads have not closed yet: they still hold descriptors, so accepting
  // waits while there are as many as the admission bound (a flood accepted
  // faster than those threads close would otherwise run the process out of
  // descriptors).
  std::shared_ptr<std::atomic<size_t>> unclosed_drops = std::make_shared<std::atomic<size_t>>(0);
  size_t unclosed_bound = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<internal::ConnControl>> conns;
  // Accepted sockets on their way to their I/O threads (not yet in conns).
  size_t handoffs = 0;
  // Counted without mu; the change to zero is announced under it.
  std::atomic<int> handlers{0};
  bool serving = false;
  bool accepting = false;  // the accept loop runs
  bool shutdown_called = false;
  platform::Error serve_error;
};

}  // namespace platform::http
