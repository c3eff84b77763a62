#include "platform/http/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"
#include "platform/http/pool.h"
#include "platform/http/router.h"
#include "platform/http/server_internal.h"
#include "platform/log/log.h"

namespace platform::http {

namespace internal {

// ---------------------------------------------------------------------------
// Text helpers

std::string FormatAddress(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    v6.scope_id(0);
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool ParseTarget(Request& r) {
  auto t = ParseRequestTarget(r.request_uri);
  if (!t.ok()) return false;
  r.path = std::move(t->path);
  r.raw_path = std::move(t->raw_path);
  r.raw_query = std::move(t->raw_query);
  r.has_query_mark = t->has_query_mark;
  return true;
}

platform::Error ErrConnectionClosed() {
  static const platform::Error e = platform::Error::New("http: connection has been closed");
  return e;
}

void RunHandlerTask(const ServerHooks& hooks, std::function<void()> task) {
  hooks.handler_started();
  HandlerPool::Default().Submit(
      [task = std::move(task), finished = hooks.handler_finished]() mutable {
        task();
        // What the task captured dies before the server may count it done.
        task = nullptr;
        finished();
      });
}

}  // namespace internal

// ---------------------------------------------------------------------------
// The server

using namespace internal;
namespace ssl = asio::ssl;

namespace {

const char kServerClosedKind[] = "platform.http.ServerClosed";
// Bytes read from an unauthenticated connection at a time.
constexpr size_t kHelloReadMax = 16 * 1024;

// Go's text of a system error: strerror in lower case ("address already in
// use", "connection reset by peer").
std::string NetOpText(const char* op, const tcp::endpoint& local, const tcp::endpoint& remote,
                      const std::string& what) {
  return Sprintf("%s tcp %s->%s: %s", op, FormatAddress(local).c_str(),
                 FormatAddress(remote).c_str(), what.c_str());
}

// Go's text of a failed server handshake.
std::string HandshakeText(const boost::system::error_code& ec, SSL* ssl, bool timed_out,
                          const tcp::endpoint& local, const tcp::endpoint& remote) {
  if (timed_out) return NetOpText("read", local, remote, "i/o timeout");
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    return tls::HandshakeErrorText(ssl, SSL_ERROR_ZERO_RETURN, 0);
  }
  if (ec.category() == asio::error::get_ssl_category()) {
    unsigned long code = static_cast<unsigned long>(ec.value());
    // The queue may hold a lower-level reason first (a signature that does
    // not check out); a failed verification is what counts then.
    if (ssl && SSL_get_verify_result(ssl) != X509_V_OK) {
      code = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_CERTIFICATE_VERIFY_FAILED);
    }
    return tls::HandshakeErrorText(ssl, SSL_ERROR_SSL, code);
  }
  return tls::HandshakeErrorText(ssl, SSL_ERROR_SYSCALL, 0, ec.value());
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  // The server's order decides: "h2" first, then "http/1.1".
  static const unsigned char kProtos[] = "\x02h2\x08http/1.1";
  for (const unsigned char* p = kProtos; *p;) {
    unsigned len = *p;
    for (unsigned i = 0; i < inlen;) {
      unsigned clen = in[i];
      if (i + 1 + clen > inlen) break;
      if (clen == len && memcmp(in + i + 1, p + 1, len) == 0) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + clen;
    }
    p += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

bool TemporaryAcceptError(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace

namespace {
// The bound on unauthenticated connections: as asked, but never more than a
// quarter of the descriptors the process may open, so that they cannot take
// the last ones (accepting would fail then, for everyone) even while those
// that gave way are still being closed.
size_t HandshakeBound(const ServerOptions& o) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return o.max_handshakes;
  return std::min<size_t>(o.max_handshakes, std::max<size_t>(r.rlim_cur / 4, 16));
}

std::vector<std::unique_ptr<asio::io_context>> MakeContexts(const ServerOptions& o) {
  size_t n = o.io_threads;
  if (n == 0) n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::unique_ptr<asio::io_context>> v;
  for (size_t i = 0; i < n; ++i) v.push_back(std::make_unique<asio::io_context>(1));
  return v;
}
}  // namespace

Server::Impl::Impl(std::string a, Handler h, tls::ServerConfig t, ServerOptions o)
    : addr(std::move(a)),
      handler(std::move(h)),
      tls(std::move(t)),
      options(o),
      ios(MakeContexts(o)),
      accept_io(std::make_unique<asio::io_context>(1)),
      accept_strand(asio::make_strand(*accept_io)),
      release_timer(accept_strand),
      admission(HandshakeBound(o), o.max_handshakes_per_peer),
      unclosed_bound(HandshakeBound(o)) {}

// Every request passes here twice: no lock but for the last one out, whom a
// waiter for zero (which may then destroy this) may be waiting for: that one
// counts down under mu, so the waiter sees zero only once it is done here.
void Server::Impl::HandlerStarted() { handlers.fetch_add(1); }

void Server::Impl::HandlerFinished() {
  int n = handlers.load();
  while (n > 1) {
    if (handlers.compare_exchange_weak(n, n - 1)) return;
  }
  std::lock_guard lk(mu);
  if (handlers.fetch_sub(1) == 1) cv.notify_all();
}

void Server::Impl::AddConn(const std::shared_ptr<ConnControl>& c) {
  std::lock_guard lk(mu);
  if (conns.insert(c).second && options.stats) {
    options.stats->open_connections.fetch_add(1, std::memory_order_relaxed);
    options.stats->connections_total.fetch_add(1, std::memory_order_relaxed);
  }
  if (shutdown_called) {
    // Accepted while Shutdown ran: treated as the others were.
    asio::post(c->strand, [c] {
      c->shutting_down = true;
      if (c->on_shutdown) c->on_shutdown();
    });
  }
}

void Server::Impl::RemoveConn(const std::shared_ptr<ConnControl>& c) {
  {
    std::lock_guard lk(mu);
    if (conns.erase(c) != 0 && options.stats) {
      options.stats->open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
    cv.notify_all();
  }
  ReleaseFreedMemorySoon();
}

// A connection's buffers (TLS records, the HTTP/2 session, its read buffers)
// come from the allocator's arenas of its I/O thread, and what thousands of
// closed connections freed stays there, in holes the allocator does not give
// back by itself (hundreds of MiB after a few thousand HTTP/2 connections).
// It goes back to the system within a second of a close, at most once a
// second however many connections close.
void Server::Impl::ReleaseFreedMemorySoon() {
  if (release_scheduled.exchange(true)) return;
  asio::post(accept_strand, [w = weak_from_this()] {
    auto self = w.lock();
    if (!self) return;
    self->release_timer.expires_after(std::chrono::seconds(1));
    self->release_timer.async_wait([w](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      self->release_scheduled.store(false);
      malloc_trim(0);
    });
  });
}

asio::awaitable<void> Server::Impl::AcceptLoop(std::shared_ptr<Impl> self) {
  struct Running {
    Impl& im;
    ~Running() {
      std::lock_guard lk(im.mu);
      im.accepting = false;
      im.cv.notify_all();
    }
  } running{*this};
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (closing.load()) break;
    boost::system::error_code ec;
    while (unclosed_drops->load() >= unclosed_bound && !closing.load()) {
      asio::steady_timer t(accept_strand, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // The connection's strand, made here and handed on as it is: nothing
    // has to find it again in the socket's type-erased executor.
    Strand strand = asio::make_strand(*ios[next_io++ % ios.size()]);
    tcp::socket sock(strand);
    co_await acceptor->async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (closing.load()) break;
    if (ec) {
      if (TemporaryAcceptError(ec)) {
        // Out of descriptors: an unauthenticated connection gives one back
        // (by the time the pause below ends).
        if (ec.value() == EMFILE || ec.value() == ENFILE) admission.DropOne();
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        // Go's words and duration format: "5ms" ... "1s".
        std::string delay = backoff.count() >= 1000 ? "1s" : std::to_string(backoff.count()) + "ms";
        log::Printf("http: Accept error: accept tcp %s: accept4: %s; retrying in %s",
                    listen_text.c_str(), platform::ErrnoText(ec.value()).c_str(), delay.c_str());
        asio::steady_timer t(accept_strand, backoff);
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      std::lock_guard lk(mu);
      serve_error = platform::Error::New(Sprintf("accept tcp %s: accept4: %s", listen_text.c_str(),
                                                 platform::ErrnoText(ec.value()).c_str()));
      cv.notify_all();
      break;
    }
    backoff = std::chrono::milliseconds(0);
    // Admitted here, in the order of arrival; everything else the
    // connection needs is made on its own thread.
    Accepted a = Admit(sock, strand);
    {
      std::lock_guard lk(mu);
      ++handoffs;
    }
    asio::post(strand, [self, strand, sock = std::move(sock), a = std::move(a)]() mutable {
      self->StartConn(self, strand, std::move(sock), std::move(a));
    });
  }
}

void Server::Impl::StartConn(const std::shared_ptr<Impl>& self, const Strand& strand,
                             tcp::socket sock, Accepted a) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto control = std::make_shared<ConnControl>(strand);
  AddConn(control);
  {
    std::lock_guard lk(mu);
    --handoffs;
    cv.notify_all();
  }
  asio::co_spawn(strand, ServeConn(self, std::move(sock), control, std::move(a)),
                 [self, control](const std::exception_ptr& e) {
                   // A connection's coroutines report failures as values; anything thrown
                   // is a fault: logged, and the connection is dropped.
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     log::Printf("http: connection failed: %s", ex.what());
                   } catch (...) {
                     log::Printf("http: connection failed");
                   }
                   self->RemoveConn(control);
                 });
}

Accepted Server::Impl::Admit(tcp::socket& sock, const Strand& strand) {
  Accepted a;
  a.at = std::chrono::steady_clock::now();
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  // A client sends its ClientHello as soon as it is connected, so by now it
  // is usually here: read what there is, and such a connection is never
  // displaced in favour of silent ones.
  size_t avail = sock.available(ec);
  if (!ec && avail > 0) {
    a.first.resize(std::min(avail, kHelloReadMax));
    a.first.resize(sock.read_some(asio::buffer(a.first), ec));
    a.hello = ScanClientHello(a.first) != HelloScan::kIncomplete;
  }
  tcp::endpoint remote = sock.remote_endpoint(ec);
  a.hs = std::make_shared<HandshakeState>(strand);
  a.ticket =
      admission.Admit(PeerKey(remote.address()), a.hello, [hs = a.hs, unclosed = unclosed_drops] {
        unclosed->fetch_add(1);
        asio::post(hs->strand, [hs, unclosed] {
          if (!hs->done) {
            hs->dropped = true;
            hs->Close();
          }
          unclosed->fetch_sub(1);
        });
      });
  return a;
}

asio::awaitable<void> Server::Impl::ServeConn(std::shared_ptr<Impl> self, tcp::socket sock,
                                              std::shared_ptr<ConnControl> control, Accepted a) {
  boost::system::error_code ec;
  tcp::endpoint remote = sock.remote_endpoint(ec);
  tcp::endpoint local = sock.local_endpoint(ec);
  std::string remote_text = FormatAddress(remote);
  std::shared_ptr<HandshakeState> hs = a.hs;
  hs->sock = &sock;
  // Admission may have dropped it on its way here, before there was a
  // socket to close.
  if (hs->dropped) hs->Close();

  // Bounded in time from the accept: the ClientHello, then the whole
  // handshake. Shutdown and admission close it too. The timer's handler may
  // run after this frame is gone (it fired just as the handshake ended) or
  // after the limit was moved: it reaches the socket only through the
  // state, which tells.
  asio::steady_timer deadline(control->strand);
  auto arm = [&](std::chrono::milliseconds bound) {
    deadline.expires_at(a.at + bound);
    deadline.async_wait([hs, armed = ++hs->armed](boost::system::error_code e) {
      if (e || hs->done || hs->armed != armed) return;
      hs->timed_out = true;
      hs->Close();
    });
  };
  arm(a.hello ? options.handshake_timeout
              : std::min(options.hello_timeout, options.handshake_timeout));
  control->on_shutdown = [hs] { hs->Close(); };
  if (control->shutting_down) control->on_shutdown();

  // Until the ClientHello is whole, nothing is allocated for the connection
  // but what it sent: it waits for input without a buffer.
  std::string& first = a.first;
  auto plain_http = [&] {
    return first.size() >= 5 && tls::LooksLikeHTTPRequest(std::string_view(first.data(), 5));
  };
  while (!a.hello && !plain_http()) {
    co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    size_t avail = std::max<size_t>(sock.available(ec), 1);
    size_t old = first.size();
    first.resize(old + std::min(avail, kHelloReadMax));
    size_t n = sock.read_some(asio::buffer(first.data() + old, first.size() - old), ec);
    first.resize(old + n);
    if (ec == asio::error::would_block) continue;
    if (ec) break;
    if (ScanClientHello(first) != HelloScan::kIncomplete) {
      a.hello = true;
      admission.HelloReceived(a.ticket);
      arm(options.handshake_timeout);
    }
  }
  auto end_handshake = [&] {
    hs->done = true;
    hs->sock = nullptr;
    deadline.cancel();
    control->on_shutdown = nullptr;
    admission.Remove(a.ticket);
  };
  if (!ec && plain_http()) {
    co_await asio::async_write(
        sock, asio::buffer(tls::kPlainHTTPResponse.data(), tls::kPlainHTTPResponse.size()),
        asio::redirect_error(asio::use_awaitable, ec));
    end_handshake();
    if (options.stats)
      options.stats->tls_handshake_failures.fetch_add(1, std::memory_order_relaxed);
    sock.close(ec);
    RemoveConn(control);
    co_return;
  }

  std::unique_ptr<SslStream> stream;
  // A peer that went before its ClientHello was whole costs no TLS session:
  // its error is named here, as the TLS library would ("EOF" for a
  // truncated record).
  bool cut = hs->timed_out || hs->dropped || control->shutting_down;
  if (cut) {
    if (!ec) ec = asio::error::operation_aborted;
  } else if (!ec) {
    stream = std::make_unique<SslStream>(std::move(sock), tls.ctx.get());
    hs->sock = &stream->socket();
    co_await stream->async_handshake(asio::buffer(first),
                                     asio::redirect_error(asio::use_awaitable, ec));
  }
  bool timed_out = hs->timed_out;
  bool dropped = hs->dropped;
  end_handshake();
  std::string().swap(first);
  if (ec) {
    if (options.stats)
      options.stats->tls_handshake_failures.fetch_add(1, std::memory_order_relaxed);
    if (!dropped && (!control->shutting_down || timed_out)) {
      log::Printf(
          "http: TLS handshake error from %s: %s", remote_text.c_str(),
          HandshakeText(ec, stream ? stream->native_handle() : nullptr, timed_out, local, remote)
              .c_str());
    }
    if (stream) {
      stream->socket().close(ec);
    } else {
      // sock was moved only where stream was made.
      sock.close(ec);  // NOLINT(bugprone-use-after-move)
    }
    RemoveConn(control);
    co_return;
  }

  const unsigned char* proto = nullptr;
  unsigned int proto_len = 0;
  SSL_get0_alpn_selected(stream->native_handle(), &proto, &proto_len);
  bool h2 = proto_len == 2 && memcmp(proto, "h2", 2) == 0;
  ConnInfo info{std::move(remote_text), local, remote, options.idle_timeout};
  Impl* im = self.get();
  ServerHooks hooks{handler, [im] { im->HandlerStarted(); }, [im] { im->HandlerFinished(); }};
  if (h2) {
    co_await ServeH2(std::move(stream), control, std::move(info), hooks);
  } else {
    co_await ServeH1(std::move(stream), control, std::move(info), hooks);
  }
  RemoveConn(control);
}

Server::Server(std::string addr, Handler handler, tls::ServerConfig tls, ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(addr), std::move(handler), std::move(tls), options)) {
  SSL_CTX* ctx = impl_->tls.ctx.get();
  if (ctx) {
    SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
    // Sessions resumed by clients (libcurl resumes by default) need a
    // context when client certificates are verified; without one OpenSSL
    // fails the resumed handshake.
    static const unsigned char kSessionContext[] = "platform.http";
    SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  }
}

// A destructor is noexcept: what could throw below (a lock, a post) ends the
// process, which is all a server that cannot be stopped can do.
// NOLINTNEXTLINE(bugprone-exception-escape)
Server::~Server() {
  Impl& im = *impl_;
  im.closing.store(true);
  {
    std::unique_lock lk(im.mu);
    im.shutdown_called = true;
    im.cv.notify_all();
  }
  if (im.acceptor) {
    asio::post(im.accept_strand, [&im] {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    });
  }
  // Close every connection; their handlers see failing reads and writes.
  {
    std::unique_lock lk(im.mu);
    for (auto& c : im.conns) {
      asio::post(c->strand, [c] {
        c->shutting_down = true;
        if (c->on_kill)
          c->on_kill();
        else if (c->on_shutdown)
          c->on_shutdown();
      });
    }
    im.cv.wait(lk, [&] {
      return im.conns.empty() && im.handoffs == 0 && im.handlers == 0 && !im.serving &&
             !im.accepting;
    });
  }
  im.works.clear();
  im.accept_work.reset();
  for (auto& io : im.ios) io->stop();
  im.accept_io->stop();
  for (auto& t : im.threads) t.join();
  if (im.accept_thread.joinable()) im.accept_thread.join();
}

int Server::Port() const { return impl_->port; }

bool Server::IsServerClosed(const platform::Error& err) { return err.Is(kServerClosedKind); }

platform::Error Server::Listen() {
  Impl& im = *impl_;
  if (im.acceptor) return {};
  if (!im.tls.ctx) return platform::Error::New("http: no TLS configuration");
  // Split "host:port".
  auto colon = im.addr.rfind(':');
  if (colon == std::string::npos) {
    return platform::Error::New(Sprintf("listen tcp %s: address %s: missing port in address",
                                        im.addr.c_str(), im.addr.c_str()));
  }
  std::string host = im.addr.substr(0, colon);
  std::string port_text = im.addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  char* end = nullptr;
  long port = strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return platform::Error::New(Sprintf("listen tcp: address %s: invalid port", port_text.c_str()));
  }
  boost::system::error_code ec;
  tcp::endpoint ep;
  bool dual = host.empty();
  if (dual) {
    ep = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
  } else {
    auto a = asio::ip::make_address(host, ec);
    if (ec)
      return platform::Error::New(
          Sprintf("listen tcp %s: lookup %s: no such host", im.addr.c_str(), host.c_str()));
    ep = tcp::endpoint(a, static_cast<unsigned short>(port));
  }
  auto acc = std::make_unique<tcp::acceptor>(im.accept_strand);
  acc->open(ep.protocol(), ec);
  if (ec && dual) {
    // No IPv6 on this machine: IPv4 alone.
    ep = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));
    acc->open(ep.protocol(), ec);
    dual = false;
  }
  if (ec)
    return platform::Error::New(Sprintf("listen tcp %s: socket: %s", im.addr.c_str(),
                                        platform::ErrnoText(ec.value()).c_str()));
  acc->set_option(tcp::acceptor::reuse_address(true), ec);
  if (dual) acc->set_option(asio::ip::v6_only(false), ec);
  acc->bind(ep, ec);
  if (ec)
    return platform::Error::New(Sprintf("listen tcp %s: bind: %s", im.addr.c_str(),
                                        platform::ErrnoText(ec.value()).c_str()));
  acc->listen(SOMAXCONN, ec);
  if (ec)
    return platform::Error::New(Sprintf("listen tcp %s: listen: %s", im.addr.c_str(),
                                        platform::ErrnoText(ec.value()).c_str()));
  im.port = acc->local_endpoint(ec).port();
  im.listen_text =
      (dual ? std::string("[::]") : FormatAddress(ep).substr(0, FormatAddress(ep).rfind(':'))) +
      ":" + std::to_string(im.port);
  im.acceptor = std::move(acc);
  return {};
}

platform::Error Server::Serve() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.shutdown_called)
      return platform::Error::WithKind("http: Server closed", kServerClosedKind);
    if (im.serving) return platform::Error::New("http: Serve called twice");
    im.serving = true;
  }
  struct ServingDone {
    Impl& im;
    ~ServingDone() {
      std::lock_guard lk(im.mu);
      im.serving = false;
      im.cv.notify_all();
    }
  } done{im};
  if (platform::Error e = Listen()) return e;
  for (auto& io : im.ios) {
    im.works.push_back(asio::make_work_guard(*io));
    asio::io_context* ctx = io.get();
    im.threads.emplace_back([ctx] { ctx->run(); });
  }
  im.accept_work.emplace(asio::make_work_guard(*im.accept_io));
  im.accept_thread = std::thread([ctx = im.accept_io.get()] { ctx->run(); });
  {
    std::lock_guard lk(im.mu);
    im.accepting = true;
  }
  asio::co_spawn(im.accept_strand, im.AcceptLoop(impl_), asio::detached);
  std::unique_lock lk(im.mu);
  im.cv.wait(lk, [&] { return im.shutdown_called || im.serve_error; });
  if (im.serve_error) return im.serve_error;
  return platform::Error::WithKind("http: Server closed", kServerClosedKind);
}

platform::Error Server::ListenAndServeTLS() { return Serve(); }

platform::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& im = *impl_;
  im.closing.store(true);
  {
    std::lock_guard lk(im.mu);
    im.shutdown_called = true;
    im.cv.notify_all();
  }
  if (im.acceptor) {
    asio::post(im.accept_strand, [&im] {
      boost::system::error_code ec;
      im.acceptor->close(ec);
    });
  }
  std::unique_lock lk(im.mu);
  for (auto& c : im.conns) {
    asio::post(c->strand, [c] {
      c->shutting_down = true;
      if (c->on_shutdown) c->on_shutdown();
    });
  }
  if (!im.cv.wait_until(lk, deadline,
                        [&] { return im.conns.empty() && im.handoffs == 0 && im.handlers == 0; })) {
    return platform::Error::New("context deadline exceeded");
  }
  return {};
}

}  // namespace platform::http
