// HTTP/1.1 connections: Beast parses requests; responses are framed by the
// shared FramingWriter and written here. One coroutine reads (headers, then
// the body as the handler asks for it), another writes what the handler's
// thread queued; the handler runs on the handler pool.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstring>
#include <exception>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"
#include "platform/http/server_internal.h"
#include "platform/log/log.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kNotifyWriter = 16 * 1024;
// Writes at least this large are encrypted from the handler's buffer while
// the handler waits, instead of being copied first.
constexpr size_t kBorrowMin = 32 * 1024;
constexpr int64_t kMaxPostHandlerRead = 256 * 1024;

bool ValidHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

void AppendValue(std::string& out, std::string_view v) {
  // CR and LF become spaces; surrounding blanks go.
  size_t b = 0, e = v.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

bool HasToken(const std::string& v, std::string_view token) {
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string::npos) j = v.size();
    std::string_view t(v.data() + i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() == token.size() && strncasecmp(t.data(), token.data(), t.size()) == 0) return true;
    i = j + 1;
  }
  return false;
}

void AppendHex(std::string& out, size_t n) {
  char buf[24];
  int len = snprintf(buf, sizeof buf, "%zx\r\n", n);
  out.append(buf, static_cast<size_t>(len));
}

struct H1Conn;

// Parses one request straight into a Request and the connection's body
// buffer (no copy of the fields into Beast's own containers, and no limit
// on a single field beyond the head's).
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& req, H1Conn& c) : req_(req), c_(c) {}
  int version() const { return version_; }
  bool have_host() const { return have_host_; }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int version, beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.request_uri.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code&) override {
    if (name == bhttp::field::host) {
      // The host is a field of its own, not a header.
      if (!have_host_) req_.host.assign(value.data(), value.size());
      have_host_ = true;
      return;
    }
    req_.header.Add(std::string_view(name_string.data(), name_string.size()),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  H1Conn& c_;
  int version_ = 11;
  bool have_host_ = false;
};

struct H1Conn : std::enable_shared_from_this<H1Conn> {
  H1Conn(std::unique_ptr<SslStream> s, const Strand& st, ConnInfo i, ServerHooks h)
      : stream(std::move(s)),
        strand(st),
        main_waker(st),
        writer_waker(st),
        info(std::move(i)),
        hooks(std::move(h)) {}

  std::unique_ptr<SslStream> stream;
  Strand strand;
  Waker main_waker;
  Waker writer_waker;
  ConnInfo info;
  ServerHooks hooks;

  std::mutex mu;
  std::condition_variable cv;  // handler threads wait here
  // The request in progress.
  bool want_body = false;
  bool body_eof = true;
  platform::Error body_err;
  std::string in;
  size_t in_off = 0;
  bool reading = false;  // a body read is in flight
  bool main_waits_space = false;
  bool expect_continue = false;
  bool continue_sent = false;
  bool head_sent = false;
  bool handler_done = true;  // no request yet
  bool close_after = false;
  bool read_broken = false;  // a read timed out
  bool req11 = true;
  // The connection.
  std::string pending;
  std::string inflight;
  std::string_view borrowed;  // a handler's bytes to encrypt after pending
  bool borrowed_pending = false;
  bool borrowed_taken = false;  // the writer is encrypting it: the handler must wait
  bool writing = false;
  bool writer_notified = false;
  bool writer_exit = false;
  platform::Error out_err;
  bool dead = false;

  platform::Error TimeoutError() const {
    return platform::Error::New(Sprintf("read tcp %s->%s: i/o timeout",
                                        FormatAddress(info.local).c_str(),
                                        FormatAddress(info.remote).c_str()));
  }

  // Under mu: wake the writer (from a handler thread).
  void NotifyWriterLocked() {
    if (writer_notified) return;
    writer_notified = true;
    auto self = shared_from_this();
    asio::post(strand, [self] { self->writer_waker.NotifyHere(); });
  }

  // On the strand: wake the reading coroutine, and end a read that nobody
  // waits for any more once the response is out.
  void CheckOnStrand() {
    main_waker.NotifyHere();
    std::lock_guard lk(mu);
    if (handler_done && pending.empty() && !writing && reading && close_after) {
      // Nothing is being written: cancelling ends only the read, and the
      // connection then closes gently (the client may still be sending).
      boost::system::error_code ec;
      stream->socket().cancel(ec);
    }
  }
  void PostCheck() {
    auto self = shared_from_this();
    asio::post(strand, [self] { self->CheckOnStrand(); });
  }

  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> ReadLoop(std::shared_ptr<ConnControl> control);
  void RunHandler(Request req);
};

class H1Body : public Body {
 public:
  explicit H1Body(std::shared_ptr<H1Conn> c) : c_(std::move(c)) {}
  ReadResult Read(char* buf, size_t len) override {
    H1Conn& c = *c_;
    std::unique_lock lk(c.mu);
    if (c.read_broken) return {0, false, c.TimeoutError()};
    if (!c.want_body) {
      c.want_body = true;
      if (!c.body_eof) c.PostCheck();
    }
    if (len == 0) return {0, false, {}};
    auto ready = [&] { return c.in.size() > c.in_off || c.body_eof || c.body_err || c.dead; };
    if (timeout_.count() > 0) {
      if (!c.cv.wait_for(lk, timeout_, ready)) {
        c.read_broken = true;
        c.close_after = true;
        return {0, false, c.TimeoutError()};
      }
    } else {
      c.cv.wait(lk, ready);
    }
    size_t avail = c.in.size() - c.in_off;
    if (avail > 0) {
      size_t n = std::min(avail, len);
      memcpy(buf, c.in.data() + c.in_off, n);
      c.in_off += n;
      if (c.in_off == c.in.size()) {
        c.in.clear();
        c.in_off = 0;
      }
      if (c.main_waits_space && c.in.size() - c.in_off < kInLimit) {
        c.main_waits_space = false;
        c.PostCheck();
      }
      return {n, c.body_eof && c.in.empty(), {}};
    }
    if (c.body_eof) return {0, true, {}};
    if (c.body_err) return {0, false, c.body_err};
    return {0, false, ErrConnectionClosed()};
  }
  void SetReadTimeout(std::chrono::milliseconds d) override { timeout_ = d; }

 private:
  std::shared_ptr<H1Conn> c_;
  std::chrono::milliseconds timeout_{0};
};

class H1Transport : public ResponseTransport {
 public:
  explicit H1Transport(H1Conn& c) : c_(c) {}

  platform::Error Send(const ResponseHead* head, std::string_view data, bool flush,
                       bool last) override {
    H1Conn& c = c_;
    std::unique_lock lk(c.mu);
    if (c.out_err) return c.out_err;
    if (c.dead) return ErrConnectionClosed();
    if (head) WriteHead(*head);
    while (!data.empty()) {
      size_t n = std::min(data.size(), kOutLimit);
      if (chunked_) AppendHex(c.pending, n);
      if (n >= kBorrowMin) {
        c.borrowed = data.substr(0, n);
        c.borrowed_pending = true;
        c.NotifyWriterLocked();
        c.cv.wait(lk, [&] {
          return !c.borrowed_pending || ((c.out_err || c.dead) && !c.borrowed_taken);
        });
        if (c.borrowed_pending) {  // the connection ended first
          c.borrowed_pending = false;
          c.borrowed = {};
          return c.out_err ? c.out_err : ErrConnectionClosed();
        }
      } else {
        c.pending.append(data.data(), n);
      }
      if (chunked_) c.pending.append("\r\n");
      data.remove_prefix(n);
      while (c.pending.size() >= kOutLimit && !c.out_err && !c.dead) {
        c.NotifyWriterLocked();
        c.cv.wait(lk);
      }
      if (c.out_err) return c.out_err;
      if (c.dead) return ErrConnectionClosed();
    }
    if (last && chunked_) c.pending.append("0\r\n\r\n");
    if (flush || last || c.pending.size() >= kNotifyWriter) c.NotifyWriterLocked();
    return {};
  }

 private:
  void WriteHead(const ResponseHead& h) {
    H1Conn& c = c_;
    c.head_sent = true;
    std::string& out = c.pending;
    out.append(c.req11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    std::string_view text = StatusText(h.status);
    if (text.empty()) {
      out.append(Sprintf("%03d status code %d", h.status, h.status));
    } else {
      out.append(std::to_string(h.status)).append(" ").append(text);
    }
    out.append("\r\n");
    for (const auto& [k, vs] : h.header.map()) {
      if (!ValidHeaderName(k)) continue;
      for (const auto& v : vs) {
        out.append(k).append(": ");
        AppendValue(out, v);
        out.append("\r\n");
      }
    }
    for (const auto& [k, v] : h.extra) {
      out.append(k).append(": ");
      AppendValue(out, v);
      out.append("\r\n");
    }
    std::string conn_header = h.header.Get("Connection");
    if (HasToken(conn_header, "close")) c.close_after = true;
    bool has_te = !h.header.Get("Transfer-Encoding").empty();
    bool body = h.body_allowed && !h.head_method;
    bool length_unknown = body && h.content_length < 0;
    if (length_unknown && !c.req11) c.close_after = true;  // the end of the body is the close
    if (c.close_after) {
      if (c.req11 && !HasToken(conn_header, "close")) out.append("Connection: close\r\n");
    } else if (!c.req11) {
      out.append("Connection: keep-alive\r\n");
    }
    if (length_unknown && c.req11) {
      chunked_ = true;
      if (!has_te) out.append("Transfer-Encoding: chunked\r\n");
    }
    out.append("\r\n");
  }

  H1Conn& c_;
  bool chunked_ = false;
};

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  std::lock_guard lk(c_.mu);
  // Bytes already handed to the handler are dropped only once they are at
  // least half the buffer, so each byte is moved at most once on average
  // (dropping them on every piece moved the whole read-ahead each time).
  if (c_.in_off > 0 && c_.in_off >= c_.in.size() - c_.in_off) {
    c_.in.erase(0, c_.in_off);
    c_.in_off = 0;
  }
  c_.in.append(body.data(), body.size());
  c_.cv.notify_all();
  return body.size();
}

asio::awaitable<void> H1Conn::WriteLoop() {
  for (;;) {
    std::string_view lent;
    {
      std::unique_lock lk(mu);
      writer_notified = false;
      if ((!pending.empty() || borrowed_pending) && !out_err) {
        std::swap(pending, inflight);
        if (borrowed_pending) {
          lent = borrowed;
          borrowed_taken = true;
        }
        writing = true;
      } else {
        if (writer_exit) break;
        lk.unlock();
        CheckOnStrand();
        co_await writer_waker.Wait();
        continue;
      }
      // Space freed for a handler blocked in Send.
      cv.notify_all();
    }
    // Encrypt what was queued, then the lent bytes (the handler waits for
    // them), and let the handler go before the records reach the socket.
    boost::system::error_code ec;
    stream->Seal(asio::buffer(inflight), ec);
    if (!ec) stream->Seal(asio::buffer(lent.data(), lent.size()), ec);
    inflight.clear();
    if (inflight.capacity() > 2 * kOutLimit) inflight.shrink_to_fit();
    if (!lent.empty()) {
      std::lock_guard lk(mu);
      borrowed_pending = false;
      borrowed_taken = false;
      borrowed = {};
      cv.notify_all();
    }
    if (!ec) {
      co_await stream->async_write_some(asio::const_buffer(),
                                        asio::redirect_error(asio::use_awaitable, ec));
    }
    {
      std::lock_guard lk(mu);
      writing = false;
      if (ec && !out_err) {
        out_err =
            platform::Error::New(Sprintf("write tcp %s->%s: %s", FormatAddress(info.local).c_str(),
                                         FormatAddress(info.remote).c_str(), ec.message().c_str()));
        close_after = true;
      }
      cv.notify_all();
    }
    CheckOnStrand();
  }
}

void H1Conn::RunHandler(Request req) {
  RunHandlerTask(hooks, [self = shared_from_this(), req = std::move(req)]() mutable {
    H1Conn& c = *self;
    {
      H1Body body(self);
      req.body = &body;
      H1Transport transport(c);
      FramingWriter w(transport, req.method == "HEAD", kH1BufferBeforeChunking);
      try {
        c.hooks.handler(w, req);
      } catch (const std::exception& e) {
        log::Printf("http: panic serving %s: %s", req.remote_addr.c_str(), e.what());
        std::lock_guard lk(c.mu);
        c.close_after = true;
      } catch (...) {
        log::Printf("http: panic serving %s: unknown exception", req.remote_addr.c_str());
        std::lock_guard lk(c.mu);
        c.close_after = true;
      }
      // A body the handler left unread: with "Expect: 100-continue" the
      // client may or may not send it, so the connection cannot be reused;
      // otherwise a bounded amount is read and dropped to keep the
      // connection.
      bool drain = false;
      {
        std::lock_guard lk(c.mu);
        if (!c.body_eof && !c.body_err && !c.read_broken && !c.dead) {
          if (c.expect_continue) {
            c.close_after = true;
          } else {
            drain = true;
          }
        }
      }
      if (drain) {
        char sink[16 * 1024];
        int64_t total = 0;
        bool eof = false;
        while (total <= kMaxPostHandlerRead) {
          ReadResult r = body.Read(sink, sizeof sink);
          total += static_cast<int64_t>(r.n);
          if (r.eof) {
            eof = true;
            break;
          }
          if (r.err) break;
        }
        if (!eof) {
          std::lock_guard lk(c.mu);
          c.close_after = true;
        }
      }
      w.Finish();
      req.body = nullptr;
      {
        std::lock_guard lk(c.mu);
        if (req.method != "HEAD" && w.declared_length() >= 0 && BodyAllowedForStatus(w.status()) &&
            w.written() != w.declared_length()) {
          c.close_after = true;  // the client would wait for bytes that never come
        }
        c.handler_done = true;
        c.cv.notify_all();
      }
    }
    // The task's reference goes to the strand with the news: the connection
    // is never destroyed on this thread.
    Strand strand = c.strand;
    asio::post(strand, [self = std::move(self)] { self->CheckOnStrand(); });
  });
}

// How much of a request body one read asks for.
constexpr size_t kBodyReadSize = 64 * 1024;

asio::awaitable<void> H1Conn::ReadLoop(std::shared_ptr<ConnControl> control) {
  beast::flat_buffer rbuf;
  auto self = shared_from_this();
  for (;;) {
    // Idle: Shutdown closes the connection now.
    control->on_shutdown = [self] {
      boost::system::error_code ec;
      self->stream->socket().close(ec);
    };
    if (control->shutting_down) break;
    boost::system::error_code ec;
    Request req;
    RequestParser parser(req, *this);
    parser.header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser.body_limit(boost::none);
    {
      // Body bytes parsed with the head land in the buffer at once.
      std::lock_guard lk(mu);
      in.clear();
      in_off = 0;
    }
    co_await bhttp::async_read_header(*stream, rbuf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
    // Busy: the request finishes first, and the response says the
    // connection closes.
    control->on_shutdown = [self] {
      std::lock_guard lk(self->mu);
      self->close_after = true;
    };
    if (ec) {
      const char* reply = nullptr;
      if (ec == bhttp::error::header_limit) {
        reply =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n"
            "Connection: close\r\n\r\n431 Request Header Fields Too Large";
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        reply =
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request";
      }
      if (reply) {
        co_await asio::async_write(*stream, asio::buffer(reply, strlen(reply)),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      break;
    }
    req.proto = parser.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.remote_addr = info.remote_text;
    const char* bad = nullptr;
    if (parser.version() >= 11 && !parser.have_host()) {
      bad =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request: missing required Host header";
    } else if (!ParseTarget(req)) {
      bad =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
          "Connection: close\r\n\r\n400 Bad Request";
    }
    if (bad) {
      co_await asio::async_write(*stream, asio::buffer(bad, strlen(bad)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (parser.content_length()) {
      req.content_length = static_cast<int64_t>(*parser.content_length());
    } else if (parser.chunked()) {
      req.content_length = -1;
    } else {
      req.content_length = 0;
    }
    {
      std::lock_guard lk(mu);
      want_body = false;
      body_eof = parser.is_done();
      body_err = {};
      expect_continue = parser.version() >= 11 && req.content_length != 0 &&
                        HasToken(req.header.Get("Expect"), "100-continue");
      continue_sent = false;
      head_sent = false;
      handler_done = false;
      close_after = !parser.keep_alive() || control->shutting_down;
      read_broken = false;
      req11 = parser.version() >= 11;
    }
    const bool has_body = req.content_length != 0;
    RunHandler(std::move(req));
    // Beast reads no more than the buffer's free capacity (at least 512
    // bytes) at a time: room for 64 KiB makes each body read take several
    // TLS records at once instead of a few KiB.
    if (has_body) rbuf.reserve(rbuf.size() + kBodyReadSize);

    // Feed the body to the handler as it asks, and wait for it to end.
    for (;;) {
      bool do_read = false;
      {
        std::lock_guard lk(mu);
        if (handler_done && ((pending.empty() && !writing) || out_err)) break;
        if (want_body && !body_eof && !body_err && !read_broken && !dead) {
          if (in.size() - in_off < kInLimit) {
            do_read = true;
            if (expect_continue && !continue_sent) {
              continue_sent = true;
              if (!head_sent) {
                pending.append("HTTP/1.1 100 Continue\r\n\r\n");
                writer_waker.NotifyHere();
              }
            }
            reading = true;
          } else {
            main_waits_space = true;
          }
        }
      }
      if (!do_read) {
        co_await main_waker.Wait();
        continue;
      }
      co_await bhttp::async_read_some(*stream, rbuf, parser,
                                      asio::redirect_error(asio::use_awaitable, ec));
      {
        std::lock_guard lk(mu);
        reading = false;
        if (parser.is_done()) body_eof = true;
        if (ec && !body_eof) {
          if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
              ec == asio::ssl::error::stream_truncated) {
            body_err = platform::Error::New("unexpected EOF");
          } else {
            body_err = platform::Error::New(
                Sprintf("read tcp %s->%s: %s", FormatAddress(info.local).c_str(),
                        FormatAddress(info.remote).c_str(), ec.message().c_str()));
          }
          close_after = true;
        }
        cv.notify_all();
      }
    }
    bool again;
    {
      std::lock_guard lk(mu);
      again = !close_after && !out_err && !dead && !read_broken && body_eof;
    }
    if (!again || control->shutting_down) break;
  }
  {
    std::lock_guard lk(mu);
    writer_exit = true;
    cv.notify_all();
  }
  writer_waker.NotifyHere();
}

}  // namespace

asio::awaitable<void> CloseTls(SslStream& stream) {
  boost::system::error_code ec;
  if (!stream.socket().is_open()) co_return;
  // The timer's handler may run after this frame is gone; it reaches the
  // stream only while the close is still on.
  struct CloseState {
    bool done = false;
    bool expired = false;
    SslStream* stream = nullptr;
  };
  auto st = std::make_shared<CloseState>();
  st->stream = &stream;
  asio::steady_timer timer(stream.get_executor(), std::chrono::milliseconds(500));
  timer.async_wait([st](boost::system::error_code e) {
    if (e || st->done) return;
    st->expired = true;
    boost::system::error_code ignored;
    st->stream->socket().close(ignored);
  });
  co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  if (!st->expired && stream.socket().is_open()) {
    // Let the peer read the response before the close: drop what it still
    // sends until it closes or the wait ends.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    while (!st->expired && stream.socket().is_open()) {
      co_await stream.socket().async_read_some(asio::buffer(sink),
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
  }
  st->done = true;
  timer.cancel();
  stream.socket().close(ec);
}

asio::awaitable<void> ServeH1(std::unique_ptr<SslStream> stream,
                              std::shared_ptr<ConnControl> control, ConnInfo info,
                              ServerHooks hooks) {
  auto c = std::make_shared<H1Conn>(std::move(stream), control->strand, std::move(info),
                                    std::move(hooks));
  control->on_kill = [c] {
    boost::system::error_code ec;
    c->stream->socket().close(ec);
    std::lock_guard lk(c->mu);
    c->dead = true;
    c->cv.notify_all();
  };
  co_await (c->ReadLoop(control) && c->WriteLoop());
  bool clean;
  {
    std::lock_guard lk(c->mu);
    clean = !c->out_err && !c->dead;
  }
  control->on_shutdown = nullptr;
  control->on_kill = nullptr;
  if (clean) co_await CloseTls(*c->stream);
  boost::system::error_code ec;
  c->stream->socket().close(ec);
  {
    std::lock_guard lk(c->mu);
    c->dead = true;
    c->cv.notify_all();
  }
  // Wait for a handler still running (its peer has gone): its reads and
  // writes now fail, and it must not outlive the connection's bookkeeping.
  for (;;) {
    {
      std::lock_guard lk(c->mu);
      if (c->handler_done) break;
    }
    co_await c->main_waker.Wait();
  }
}

}  // namespace platform::http::internal
