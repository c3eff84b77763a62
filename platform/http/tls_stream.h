// The TLS stream of the server's connections.
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>
#include <memory>
#include <string>
#include <utility>

namespace platform::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// TLS over a socket with OpenSSL on the connection's own buffers: records
// are encrypted straight into one output buffer that goes to the socket in
// a single write (a batch of up to 256 KiB is one system call, not one per
// 16 KiB record), and input is read from the socket 64 KiB at a time while
// it streams in. A connection waiting for its peer holds no input buffer:
// once all it read is decrypted it waits for the socket to become readable
// and only then takes a buffer the size of what came (one record's room, or
// 64 KiB for more). One read and one write may be in flight at once, on
// the connection's strand. Errors are Boost.Asio's: the ssl category with
// the OpenSSL error code, asio::error::eof when the peer closed.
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
            if (done_) {
              ReleaseIdleInput();
              return self.complete(failure_);
            }
            state = 1;
            return sock_.async_read_some(InputSpace(kRecordRoom), std::move(self));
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
    // state: 0 started, 1 a read into the input done, 2 the socket became
    // readable, 3 finished.
    return asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, b, state = 0](auto& self, boost::system::error_code ec = {}, size_t n = 0) mutable {
          auto finish = [&](boost::system::error_code e, size_t got) {
            if (state == 0) {
              // Finished without waiting: complete from the executor, not
              // from inside the initiating call.
              state = 3;
              return asio::post(sock_.get_executor(),
                                [s = std::move(self), e, got]() mutable { s.complete(e, got); });
            }
            state = 3;
            self.complete(e, got);
          };
          bool readable = false;
          if (state == 1) {
            if (ec) return self.complete(ec, 0);
            GotInput(n);
          } else if (state == 2) {
            if (ec) return self.complete(ec, 0);
            readable = true;
          }
          if (b.size() == 0) return finish({}, 0);
          for (;;) {
            size_t got = 0;
            boost::system::error_code rerr;
            bool want_read = DecryptInto(b, got, rerr);
            if (got > 0 || !want_read) {
              return finish(got > 0 ? boost::system::error_code() : rerr, got);
            }
            if (streaming_) {
              // More is on its way: read into the buffer as it comes.
              state = 1;
              return sock_.async_read_some(InputSpace(kStreamRoom), std::move(self));
            }
            boost::system::error_code ierr;
            if (!ReadNow(readable, ierr)) {
              state = 2;
              return sock_.async_wait(tcp::socket::wait_read, std::move(self));
            }
            if (ierr) return finish(ierr, 0);
            readable = false;
          }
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
  size_t OutputSize() const { return out_.size(); }
  // Hands the records waiting for the socket to the caller, who writes them
  // (out's old contents are dropped, its capacity reused).
  void TakeOutput(std::string& out) {
    out.clear();
    out.swap(out_);
  }

  // The room the input buffer holds now (none while the connection waits
  // for its peer with everything it sent decrypted).
  size_t InputCapacity() const { return in_cap_; }

  // Sends close_notify (without waiting for the peer's).
  template <typename Token>
  auto async_shutdown(Token&& token) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
    return async_write_some(asio::const_buffer(), std::forward<Token>(token));
  }

 private:
  friend struct TlsBio;
  // Room for one whole record (16 KiB of data and its overhead), and what
  // is read at a time while input streams in.
  static constexpr size_t kRecordRoom = 17 * 1024;
  static constexpr size_t kStreamRoom = 64 * 1024;

  void AppendInput(asio::const_buffer b);
  // At least want bytes of room after the input not yet taken (kept).
  asio::mutable_buffer InputSpace(size_t want);
  // Read n bytes into the space InputSpace gave last.
  void GotInput(size_t n);
  // Gives the input buffer back when it holds nothing not yet taken.
  void ReleaseIdleInput();
  // Reads what the socket holds now into the input, without waiting
  // (after_wait: the socket was reported readable, so nothing at hand is
  // the end of input or an error, which the read tells). False when there
  // was nothing: wait for the socket to become readable (a wait reports
  // what came before it started, too).
  bool ReadNow(bool after_wait, boost::system::error_code& err);
  // Decrypts into b while records are at hand; true when more input is
  // needed (nothing decrypted yet), false on success or failure (err).
  bool DecryptInto(asio::mutable_buffer b, size_t& got, boost::system::error_code& err);
  bool Encrypt(asio::const_buffer b, boost::system::error_code& err);
  boost::system::error_code ErrorFor(int ssl_error);

  tcp::socket sock_;
  SSL* ssl_ = nullptr;
  // Raw input not yet taken by OpenSSL: in_[in_off_, in_len_); the rest of
  // in_'s in_cap_ bytes is room for the next read (never cleared: only what
  // is read into it is touched).
  std::unique_ptr<char[]> in_;
  size_t in_cap_ = 0;
  size_t in_off_ = 0;
  size_t in_len_ = 0;
  size_t read_room_ = 0;    // the space the read in flight was given
  bool streaming_ = false;  // the last read filled all the space it had
  bool eof_ = false;
  std::string out_;       // records waiting for the socket
  std::string inflight_;  // records being written
  bool done_ = false;
  boost::system::error_code failure_;
};

using SslStream = TlsStream;

}  // namespace platform::http::internal
