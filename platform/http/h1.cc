// HTTP/1.1 connections: the codec (h1codec.h) turns the bytes read into
// requests and frames the responses, which the shared FramingWriter shapes;
// this file keeps the socket, the threads and the connection's state; the
// request's stream (stream.h) holds the response's bytes. One coroutine
// reads (heads, then the body as the handler asks for it), another writes
// what the stream has for the socket that the handler's thread did not send
// itself; the handler runs on the handler pool.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"
#include "platform/http/h1codec.h"
#include "platform/http/server_internal.h"
#include "platform/http/stream.h"
#include "platform/log/log.h"

namespace platform::http::internal {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr int64_t kMaxPostHandlerRead = 256 * 1024;

struct H1Conn : std::enable_shared_from_this<H1Conn>, StreamHooks {
  H1Conn(std::unique_ptr<SslStream> s, const Strand& st, ConnInfo i, ServerHooks h)
      : stream(std::move(s)),
        strand(st),
        main_waker(st),
        writer_waker(st),
        info(std::move(i)),
        hooks(std::move(h)),
        req_stream(*this, BodyFlow::kReadAhead, kInLimit, stream.get()) {}

  // Set at construction. The TLS stream is the connection's; while a
  // request is served, its stream decides who may use it (see Stream's
  // sealed response). The wakers are used on the strand.
  std::unique_ptr<SslStream> stream;
  Strand strand;
  Waker main_waker;
  Waker writer_waker;
  ConnInfo info;
  ServerHooks hooks;
  // Owned by the reading coroutine (on the strand).
  H1Codec codec;
  bool continue_sent = false;  // "100 Continue" considered (sent unless the head went first)
  // Owned by the strand: the reading coroutine is done; the writer ends
  // once it has nothing left.
  bool writer_exit = false;
  // The request in progress (one at a time, reused): its body, its state,
  // its handler's progress and its response's bytes, under the stream's
  // own lock. Lock order: mu before the stream's, never the other way.
  Stream req_stream;

  // Guarded by mu, shared by the strand and the handler's thread: how the
  // response is framed and whether the connection outlives it.
  std::mutex mu;
  bool close_after = false;  // the connection closes after this response
  bool req11 = true;

  // StreamHooks.
  void BodyProgress() override {
    auto self = shared_from_this();
    asio::post(strand, [self] {
      self->req_stream.TakeProgress();
      self->CheckOnStrand();
    });
  }
  platform::Error ReadTimeoutError() const override { return ReadError("i/o timeout"); }
  void ReadTimedOut() override {
    std::lock_guard lk(mu);
    close_after = true;
  }
  // A body the handler left unread: with "Expect: 100-continue" the client
  // may or may not send it, so the connection cannot be reused; otherwise a
  // bounded amount is read and dropped to keep the connection.
  void LeftUnread(Stream& s) override {
    if (s.expect_continue() || !s.Drain(kMaxPostHandlerRead)) {
      std::lock_guard lk(mu);
      close_after = true;
    }
  }
  // The response has bytes for the writer (from a handler thread).
  void ResponseProgress() override {
    asio::post(strand, [self = shared_from_this()] { self->writer_waker.NotifyHere(); });
  }
  platform::Error WriteError(const std::string& what) const override {
    return platform::Error::New(Sprintf("write tcp %s->%s: %s", FormatAddress(info.local).c_str(),
                                        FormatAddress(info.remote).c_str(), what.c_str()));
  }
  void CloseDeferred() override {
    asio::post(strand, [self = shared_from_this()] {
      boost::system::error_code ec;
      self->stream->socket().close(ec);
    });
  }

  // On the strand: wake the reading coroutine, and end a read that nobody
  // waits for any more once the response is out.
  void CheckOnStrand() {
    main_waker.NotifyHere();
    bool closing;
    {
      std::lock_guard lk(mu);
      closing = close_after;
    }
    if ((closing || req_stream.out_err()) && req_stream.OnlyReading()) {
      // Nothing is being written: cancelling ends only the read, and the
      // connection then closes gently (the client may still be sending).
      boost::system::error_code ec;
      stream->socket().cancel(ec);
    }
  }

  platform::Error ReadError(const std::string& what) const {
    return platform::Error::New(Sprintf("read tcp %s->%s: %s", FormatAddress(info.local).c_str(),
                                        FormatAddress(info.remote).c_str(), what.c_str()));
  }

  asio::awaitable<void> WriteLoop();
  asio::awaitable<void> ReadLoop(std::shared_ptr<ConnControl> control);
  // Reads until the codec has an event other than kNeedMore for the next
  // request (kHead, kAnswer or kClosed).
  asio::awaitable<H1Codec::Event> ReadHead();
  // One step of a body: the codec's next piece of what was read, or one
  // read from the socket when it has none.
  asio::awaitable<void> ReadBody();
  void RunHandler(Request req);
};

// The framing of one response: its head, chunks and end, onto the
// request's stream, which holds the bytes.
class H1Transport : public ResponseTransport {
 public:
  explicit H1Transport(H1Conn& c) : c_(c) {}

  platform::Error Send(const ResponseHead* head, std::string_view data, bool flush,
                       bool last) override {
    Stream& s = c_.req_stream;
    if (head) {
      std::string bytes;
      {
        std::lock_guard lk(c_.mu);
        H1Framing f = AppendResponseHead(*head, c_.req11, c_.close_after, bytes);
        c_.close_after = f.close;
        chunked_ = f.chunked;
      }
      if (platform::Error err = s.Queue(bytes, /*head=*/true)) return err;
    }
    while (!data.empty()) {
      size_t n = std::min(data.size(), kOutLimit);
      if (chunked_) {
        line_.clear();
        AppendChunkSize(n, line_);
        if (platform::Error err = s.Queue(line_)) return err;
      }
      if (platform::Error err = s.Write(data.substr(0, n))) return err;
      if (chunked_) {
        if (platform::Error err = s.Queue(kChunkEnd)) return err;
      }
      data.remove_prefix(n);
    }
    if (last && chunked_) {
      if (platform::Error err = s.Queue(kLastChunk)) return err;
    }
    return s.WriteDone(flush, last);
  }

 private:
  H1Conn& c_;
  bool chunked_ = false;
  std::string line_;  // a chunk's size line
};

asio::awaitable<void> H1Conn::WriteLoop() {
  std::string wire;  // records on their way to the socket
  for (;;) {
    bool work = false;
    platform::Error err;
    if (!req_stream.TakeBatch(wire, &work, &err)) {
      if (!work && writer_exit) break;
      CheckOnStrand();
      co_await writer_waker.Wait();
      continue;
    }
    if (!err && !wire.empty()) {
      boost::system::error_code ec;
      co_await asio::async_write(stream->socket(), asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) err = WriteError(ec.message());
    }
    wire.clear();
    if (wire.capacity() > 4 * kOutLimit) wire.shrink_to_fit();
    if (err) {
      std::lock_guard lk(mu);
      close_after = true;
    }
    req_stream.BatchSent(std::move(err));
    CheckOnStrand();
  }
}

void H1Conn::RunHandler(Request req) {
  req_stream.HandlerStarted();
  RunHandlerTask(hooks, [self = shared_from_this(), req = std::move(req)]() mutable {
    H1Conn& c = *self;
    {
      H1Transport transport(c);
      const Served served = ServeRequest(c.hooks.handler, req, c.req_stream, c, transport,
                                         kH1BufferBeforeChunking, "http");
      // A failed handler's response goes out as far as it got, and so does
      // one short of its length: the connection closes before either could
      // look complete.
      if (!served.complete) {
        std::lock_guard lk(c.mu);
        c.close_after = true;
      }
      c.req_stream.HandlerEnded();
    }
    // The task's reference goes to the strand with the news (and what is
    // left of the response): the connection is never destroyed on this
    // thread.
    Strand strand = c.strand;
    asio::post(strand, [self = std::move(self)] {
      self->writer_waker.NotifyHere();
      self->CheckOnStrand();
    });
  });
}

// How much one read asks for: of a head, and of a request body.
constexpr size_t kHeadReadSize = 4 * 1024;
constexpr size_t kBodyReadSize = 64 * 1024;

asio::awaitable<H1Codec::Event> H1Conn::ReadHead() {
  for (;;) {
    H1Codec::Event ev = codec.Next();
    if (ev != H1Codec::Event::kNeedMore) co_return ev;
    boost::system::error_code ec;
    size_t n = co_await stream->async_read_some(
        asio::buffer(codec.InputSpace(kHeadReadSize), kHeadReadSize),
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      codec.InputEnded();  // no answer: the head is cut short, or there is none
    } else {
      codec.Commit(n);
    }
  }
}

asio::awaitable<void> H1Conn::ReadBody() {
  H1Codec::Event ev = codec.Next();
  boost::system::error_code ec;
  if (ev == H1Codec::Event::kNeedMore) {
    size_t n = co_await stream->async_read_some(
        asio::buffer(codec.InputSpace(kBodyReadSize), kBodyReadSize),
        asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      codec.Commit(n);
      ev = codec.Next();
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      codec.InputEnded();
      ev = codec.Next();
    }
  }
  bool failed = false;
  switch (ev) {
    case H1Codec::Event::kBody:
      req_stream.Append(codec.body());
      break;
    case H1Codec::Event::kEnd:
      req_stream.Append(codec.body());
      req_stream.End();
      break;
    case H1Codec::Event::kTruncated:
      req_stream.Fail(platform::Error::New("unexpected EOF"));
      failed = true;
      break;
    case H1Codec::Event::kBadBody:
      req_stream.Fail(ReadError(codec.error()));
      failed = true;
      break;
    default:
      if (ec) {
        req_stream.Fail(ReadError(ec.message()));
        failed = true;
      }
      break;
  }
  req_stream.ReadEnds();
  if (failed) {
    std::lock_guard lk(mu);
    close_after = true;
  }
}

asio::awaitable<void> H1Conn::ReadLoop(std::shared_ptr<ConnControl> control) {
  auto self = shared_from_this();
  IdleTimer idle(strand, info.idle_timeout);
  for (;;) {
    // Idle: Shutdown closes the connection now.
    control->on_shutdown = [self] {
      boost::system::error_code ec;
      self->stream->socket().close(ec);
    };
    if (control->shutting_down) break;
    // Between requests: a connection that stays idle is closed.
    idle.Arm([self] {
      boost::system::error_code e;
      self->stream->socket().close(e);
    });
    H1Codec::Event ev = co_await ReadHead();
    idle.Disarm();
    // Busy: the request finishes first, and the response says the
    // connection closes.
    control->on_shutdown = [self] {
      std::lock_guard lk(self->mu);
      self->close_after = true;
    };
    if (ev == H1Codec::Event::kAnswer) {
      boost::system::error_code ec;
      std::string_view a = codec.answer();
      co_await asio::async_write(*stream, asio::buffer(a.data(), a.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      break;
    }
    if (ev != H1Codec::Event::kHead) break;
    Request req = codec.TakeRequest();
    req.remote_addr = info.remote_text;
    req_stream.Begin(codec.has_body(), codec.expect_continue());
    continue_sent = false;
    {
      std::lock_guard lk(mu);
      close_after = !codec.keep_alive() || control->shutting_down;
      req11 = codec.http11();
    }
    RunHandler(std::move(req));

    // Feed the body to the handler as it asks, and wait for it to end.
    for (;;) {
      if (req_stream.OutDone()) break;
      if (req_stream.WantsInput() != Stream::Input::kRead) {
        co_await main_waker.Wait();
        continue;
      }
      std::string_view cont;
      if (!continue_sent && req_stream.expect_continue()) {
        continue_sent = true;
        cont = kContinue;
      }
      if (req_stream.ReadStarts(cont)) writer_waker.NotifyHere();
      co_await ReadBody();
    }
    bool again;
    {
      std::lock_guard lk(mu);
      again = !close_after;
    }
    again = again && !req_stream.out_err() && !req_stream.closed() && !req_stream.read_broken() &&
            req_stream.body_ended();
    if (!again || control->shutting_down) break;
  }
  writer_exit = true;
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
    // A handler's thread in a write to the socket closes it once it is out.
    if (!c->req_stream.CloseUnlessSending()) return;
    boost::system::error_code ec;
    c->stream->socket().close(ec);
  };
  co_await (c->ReadLoop(control) && c->WriteLoop());
  const bool clean = !c->req_stream.out_err() && !c->req_stream.closed();
  control->on_shutdown = nullptr;
  control->on_kill = nullptr;
  if (clean) co_await CloseTls(*c->stream);
  boost::system::error_code ec;
  c->stream->socket().close(ec);
  c->req_stream.Close();
  // Wait for a handler still running (its peer has gone): its reads and
  // writes now fail, and it must not outlive the connection's bookkeeping.
  while (c->req_stream.handler_running()) co_await c->main_waker.Wait();
}

}  // namespace platform::http::internal
