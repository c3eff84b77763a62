// Pieces shared by the HTTP/1.1 and HTTP/2 connections of the server: the
// response framing every handler's output goes through, the wake-up of a
// connection's I/O by handler threads, and small text helpers.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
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
#include "platform/http/http.h"

namespace platform::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

// TLS over a socket with OpenSSL on the connection's own buffers: records
// are encrypted straight into one output buffer that goes to the socket in
// a single write (a batch of up to 256 KiB is one system call, not one per
// 16 KiB record), and input is read from the socket 64 KiB at a time.
// One read and one write may be in flight at once, on the connection's
// strand. Errors are Boost.Asio's: the ssl category with the OpenSSL error
// code, asio::error::eof when the peer closed.
class TlsStream {
 public:
  using executor_type = tcp::socket::executor_type;

  TlsStream(tcp::socket sock, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& socket() { return sock_; }
  SSL* native_handle() { return ssl_; }

  // The server side of the handshake; initial: bytes already read from the
  // socket.
  template <typename Token>
  auto async_handshake(asio::const_buffer initial, Token&& token) {
    AppendInput(initial);
    return asio::async_compose<Token, void(boost::system::error_code)>(
        [this, state = 0](auto& self, boost::system::error_code ec = {}, size_t n = 0) mutable {
          {
            if (state == 1) {  // input arrived
              if (ec) return self.complete(ec);
              GotInput(n);
            } else if (state == 2) {  // output written
              inflight_.clear();
              if (ec) return self.complete(ec);
              if (done_) return self.complete(failure_);
            }
            int r = SSL_do_handshake(ssl_);
            int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
            if (r == 1 || (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)) {
              done_ = true;
              failure_ = r == 1 ? boost::system::error_code() : ErrorFor(err);
            }
            if (!out_.empty()) {
              // Our flight (or the alert of a failure) goes out first.
              state = 2;
              std::swap(out_, inflight_);
              return asio::async_write(sock_, asio::buffer(inflight_), std::move(self));
            }
            if (done_) return self.complete(failure_);
            state = 1;
            return sock_.async_read_some(InputSpace(), std::move(self));
          }
        },
        token, sock_);
  }

  // Reads at least one byte of plain text into buffers' first buffer.
  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    asio::mutable_buffer b;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      if (it->size() > 0) {
        b = *it;
        break;
      }
    }
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, b, state = 0](auto& self, boost::system::error_code ec = {}, size_t n = 0) mutable {
          if (state == 1) {
            if (ec) return self.complete(ec, 0);
            GotInput(n);
          }
          if (b.size() == 0) return self.complete({}, 0);
          size_t got = 0;
          boost::system::error_code rerr;
          bool want_read = DecryptInto(b, got, rerr);
          if (got > 0 || !want_read) {
            if (state == 0) {
              // Finished without waiting: complete from the executor, not
              // from inside the initiating call.
              state = 2;
              return asio::post(sock_.get_executor(), [s = std::move(self), got, rerr]() mutable {
                s.complete(got > 0 ? boost::system::error_code() : rerr, got);
              });
            }
            return self.complete(got > 0 ? boost::system::error_code() : rerr, got);
          }
          state = 1;
          sock_.async_read_some(InputSpace(), std::move(self));
        },
        token, sock_);
  }

  // Encrypts all of buffers and writes the records in one go.
  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    size_t total = 0;
    boost::system::error_code werr;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::const_buffer cb = *it;
      if (cb.size() == 0) continue;
      if (!Encrypt(cb, werr)) break;
      total += cb.size();
    }
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, total, werr, state = 0](auto& self, boost::system::error_code ec = {},
                                       size_t = 0) mutable {
          if (state == 0) {
            state = 1;
            if (out_.empty()) {
              return asio::post(sock_.get_executor(),
                                [s = std::move(self), werr]() mutable { s.complete(werr, 0); });
            }
            std::swap(out_, inflight_);
            return asio::async_write(sock_, asio::buffer(inflight_), std::move(self));
          }
          inflight_.clear();
          self.complete(ec ? ec : werr, ec ? 0 : total);
        },
        token, sock_);
  }

  // Encrypts b into the output now (b is not needed afterwards); a flush
  // (async_write_some of nothing) sends it.
  bool Seal(asio::const_buffer b, boost::system::error_code& err) {
    return b.size() == 0 || Encrypt(b, err);
  }
  bool HasOutput() const { return !out_.empty(); }

  // Sends close_notify (without waiting for the peer's).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    return async_write_some(asio::const_buffer(), std::forward<Token>(token));
  }

 private:
  friend struct TlsBio;
  void AppendInput(asio::const_buffer b);
  asio::mutable_buffer InputSpace();
  void GotInput(size_t n);
  // Decrypts into b while records are at hand; true when more input is
  // needed (nothing decrypted yet), false on success or failure (err).
  bool DecryptInto(asio::mutable_buffer b, size_t& got, boost::system::error_code& err);
  bool Encrypt(asio::const_buffer b, boost::system::error_code& err);
  boost::system::error_code ErrorFor(int ssl_error);

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  std::string in_;  // raw input not yet taken by OpenSSL, from in_off_
  size_t in_off_ = 0;
  size_t in_reserved_ = 0;  // InputSpace handed out at the end of in_
  bool eof_ = false;
  std::string out_;       // records waiting for the socket
  std::string inflight_;  // records being written
  bool done_ = false;
  boost::system::error_code failure_;
};

using SslStream = TlsStream;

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

// "127.0.0.1:5555", "[::1]:5555"; IPv4-mapped IPv6 shown as IPv4.
std::string FormatAddress(const tcp::endpoint& ep);
// Go's http.TimeFormat of now: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate();
// Fills the target fields of r (request_uri must be set); false on a target
// that does not parse (a bad escape in the path).
bool ParseTarget(Request& r);

bool BodyAllowedForStatus(int status);

// The head of a response as the framing decided it: the handler's headers
// (sorted, as the Header map keeps them) and the headers the server adds, in
// the order it writes them.
struct ResponseHead {
  int status = 200;
  Header header;
  std::vector<std::pair<std::string, std::string>> extra;  // Date, Content-Length, Content-Type
  bool body_allowed = true;
  bool head_method = false;
  int64_t content_length = -1;  // declared or computed; -1 when unknown
};

// The protocol side of a response. Calls come from the handler thread, in
// order: once with a head, then any number without.
class ResponseTransport {
 public:
  virtual ~ResponseTransport() = default;
  // head: non-null on the first call. data: body bytes (never for HEAD or a
  // status without body). flush: push now. last: the body ends here. Blocks
  // while the connection's buffer is full; an error when the peer has gone.
  virtual platform::Error Send(const ResponseHead* head, std::string_view data, bool flush,
                               bool last) = 0;
};

// Go's framing of a handler's output on top of a transport: headers frozen
// at WriteHeader, a small first buffer so that a handler returning early gets
// an automatic Content-Length, sniffing of Content-Type, Date, no body for
// HEAD, 1xx, 204 and 304.
class FramingWriter : public ResponseWriter {
 public:
  FramingWriter(ResponseTransport& t, bool head_method, size_t first_buffer)
      : t_(t), head_method_(head_method), first_buffer_(first_buffer) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  WriteResult Write(std::string_view data) override;
  void Flush() override;

  // The handler has returned: sends whatever is left.
  platform::Error Finish();

  bool wrote_header() const { return wrote_header_; }
  int status() const { return status_; }
  // Declared Content-Length and how many body bytes the handler wrote.
  int64_t declared_length() const { return declared_length_; }
  int64_t written() const { return written_; }
  const platform::Error& error() const { return err_; }

 private:
  platform::Error SendHead(std::string_view first, bool handler_done, bool flush, bool last);

  ResponseTransport& t_;
  const bool head_method_;
  const size_t first_buffer_;
  Header header_;
  Header snapshot_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool sent_head_ = false;
  bool finished_ = false;
  int64_t declared_length_ = -1;
  int64_t written_ = 0;
  std::string buf_;
  platform::Error err_;
};

// Error texts.
platform::Error ErrBodyNotAllowed();
platform::Error ErrContentLength();
platform::Error ErrConnectionClosed();

}  // namespace platform::http::internal
