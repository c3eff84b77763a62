// TLS on a connection's own buffers: OpenSSL reads records from the input
// the stream collected and writes them to one output buffer.
#include "platform/http/tls_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>

namespace platform::http::internal {

// The BIO OpenSSL reads records from and writes them to: the stream's
// buffers.
struct TlsBio {
  static int Write(BIO* b, const char* data, int len) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    s->out_.append(data, static_cast<size_t>(len));
    return len;
  }
  static int Read(BIO* b, char* data, int len) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    BIO_clear_retry_flags(b);
    size_t avail = s->in_len_ - s->in_off_;
    if (avail == 0) {
      if (s->eof_) return 0;
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(avail, static_cast<size_t>(len));
    memcpy(data, s->in_.get() + s->in_off_, n);
    s->in_off_ += n;
    return static_cast<int>(n);
  }
  static long Ctrl(BIO* b, int cmd, long, void*) {
    auto* s = static_cast<TlsStream*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_EOF:
        return s && s->eof_ && s->in_len_ == s->in_off_;
      case BIO_CTRL_PENDING:
        return s ? static_cast<long>(s->in_len_ - s->in_off_) : 0;
      default:  // BIO_CTRL_WPENDING among them: nothing waits to be written
        return 0;
    }
  }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm =
          BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "platform.http.tls");
      BIO_meth_set_write(bm, Write);
      BIO_meth_set_read(bm, Read);
      BIO_meth_set_ctrl(bm, Ctrl);
      BIO_meth_set_create(bm, Create);
      return bm;
    }();
    return m;
  }
};

TlsStream::TlsStream(tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)) {
  // Its own reads of what the socket holds must never block (the
  // asynchronous operations are the same either way).
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);
  ssl_ = SSL_new(ctx);
  // OpenSSL's own record buffers (some 34 KiB) are taken for each record
  // and given back once it is through, not held by idle connections.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  BIO* bio = BIO_new(TlsBio::Method());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::AppendInput(asio::const_buffer b) {
  if (b.size() == 0) return;
  asio::mutable_buffer space = InputSpace(b.size());
  memcpy(space.data(), b.data(), b.size());
  in_len_ += b.size();
}

asio::mutable_buffer TlsStream::InputSpace(size_t want) {
  size_t pending = in_len_ - in_off_;
  if (pending == 0) {
    in_len_ = 0;
    in_off_ = 0;
  }
  if (in_cap_ - in_len_ < want) {
    if (in_cap_ - pending >= want) {
      memmove(in_.get(), in_.get() + in_off_, pending);
    } else {
      size_t cap = std::max(pending + want, kRecordRoom);
      auto grown = std::unique_ptr<char[]>(new char[cap]);  // not cleared
      if (pending > 0) memcpy(grown.get(), in_.get() + in_off_, pending);
      in_ = std::move(grown);
      in_cap_ = cap;
    }
    in_off_ = 0;
    in_len_ = pending;
  }
  read_room_ = in_cap_ - in_len_;
  return asio::buffer(in_.get() + in_len_, read_room_);
}

void TlsStream::GotInput(size_t n) {
  in_len_ += n;
  streaming_ = n == read_room_;
}

void TlsStream::ReleaseIdleInput() {
  if (in_off_ != in_len_) return;
  in_.reset();
  in_cap_ = in_off_ = in_len_ = 0;
}

bool TlsStream::ReadNow(bool after_wait, boost::system::error_code& err) {
  ReleaseIdleInput();
  size_t avail = sock_.available(err);
  if (err) return true;
  if (avail == 0 && !after_wait) return false;
  asio::mutable_buffer space = InputSpace(avail > kRecordRoom ? kStreamRoom : kRecordRoom);
  size_t n = sock_.read_some(space, err);
  if (err == asio::error::would_block || err == asio::error::try_again) {
    err = {};
    return false;
  }
  if (err) return true;
  GotInput(n);
  return true;
}

boost::system::error_code TlsStream::ErrorFor(int ssl_error) {
  unsigned long e = ERR_get_error();
  if (e != 0) {
    // The first error is often the lower-level one; the ssl category
    // carries OpenSSL's code as Boost.Asio's own streams do.
    return boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
  }
  if (ssl_error == SSL_ERROR_ZERO_RETURN || eof_) return asio::error::eof;
  if (ssl_error == SSL_ERROR_SYSCALL) return asio::error::connection_reset;
  return asio::ssl::error::stream_truncated;
}

bool TlsStream::DecryptInto(asio::mutable_buffer b, size_t& got, boost::system::error_code& err) {
  char* p = static_cast<char*>(b.data());
  size_t room = b.size();
  got = 0;
  while (room > 0) {
    ERR_clear_error();
    size_t n = 0;
    int r = SSL_read_ex(ssl_, p + got, room, &n);
    if (r == 1) {
      got += n;
      room -= n;
      continue;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return got == 0;
    if (got > 0) return false;  // report the failure on the next read
    err = e == SSL_ERROR_ZERO_RETURN ? boost::system::error_code(asio::error::eof) : ErrorFor(e);
    return false;
  }
  return false;
}

bool TlsStream::Encrypt(asio::const_buffer b, boost::system::error_code& err) {
  ERR_clear_error();
  size_t n = 0;
  if (SSL_write_ex(ssl_, b.data(), b.size(), &n) == 1 && n == b.size()) return true;
  err = ErrorFor(SSL_get_error(ssl_, 0));
  return false;
}

}  // namespace platform::http::internal
