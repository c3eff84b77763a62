// HTTP/1.1 connections: the codec (h1codec.h) turns the bytes read into
// requests and frames the responses, which the shared FramingWriter shapes;
// this file keeps the socket, the threads and the connection's state. One
// coroutine reads (heads, then the body as the handler asks for it), another
// writes what the handler's thread queued; the handler runs on the handler
// pool.
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"
#include "platform/http/h1codec.h"
#include "platform/http/server_internal.h"
#include "platform/http/stream.h"
#include "platform/log/log.h"

namespace platform::http::internal {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr size_t kNotifyWriter = 16 * 1024;
// Writes at least this large are encrypted from the handler's buffer while
// the handler waits, instead of being copied first.
constexpr size_t kBorrowMin = 32 * 1024;
constexpr int64_t kMaxPostHandlerRead = 256 * 1024;

struct H1Conn : std::enable_shared_from_this<H1Conn>, StreamHooks {
  H1Conn(std::unique_ptr<SslStream> s, const Strand& st, ConnInfo i, ServerHooks h)
      : stream(std::move(s)),
        strand(st),
        main_waker(st),
        writer_waker(st),
        info(std::move(i)),
        hooks(std::move(h)),
        req_stream(*this, BodyFlow::kReadAhead, kInLimit) {}

  // Set at construction; the stream and the wakers are used on the strand
  // (the writer coroutine writes, the reading one reads), but for the
  // handler's thread encrypting its response into the stream while
  // `sealing` keeps the others off it.
  std::unique_ptr<SslStream> stream;
  Strand strand;
  Waker main_waker;
  Waker writer_waker;
  ConnInfo info;
  ServerHooks hooks;
  // Owned by the reading coroutine (on the strand).
  H1Codec codec;
  // The request in progress (one at a time, reused): its body, its state
  // and its handler's progress, under the stream's own lock. Lock order:
  // mu before the stream's, never the other way.
  Stream req_stream;

  // Everything below is guarded by mu, shared by the strand and the thread
  // of the handler in progress.
  std::mutex mu;
  std::condition_variable cv;  // handler threads wait here
  // The request in progress: the reading of its body and the framing of
  // its response.
  bool reading = false;        // a body read is in flight
  bool continue_sent = false;  // "100 Continue" considered (sent unless the head went first)
  bool close_after = false;    // the connection closes after this response
  bool req11 = true;
  // The connection's output.
  std::string pending;        // bytes for the writer, in order
  std::string inflight;       // swapped with pending under mu, then the writer's alone
  std::string_view borrowed;  // a handler's bytes to encrypt after pending
  bool borrowed_pending = false;
  bool borrowed_taken = false;  // the writer is encrypting it: the handler must wait
  bool writing = false;
  bool writer_in_tls = false;  // the writer is encrypting or taking the records
  bool sealing = false;        // the handler's thread is encrypting into the stream
  // Records the handler's thread encrypted and took out of the stream, for
  // the writer ahead of `pending`: the writer sends them while the handler
  // encrypts the next ones. Empty, it holds a buffer the writer gave back.
  std::string sealed;
  // The handler's thread is writing records to the socket itself (nobody
  // else was writing), so the writer keeps off it and a kill leaves the
  // close to that thread.
  bool handler_sending = false;
  bool close_deferred = false;
  bool writer_notified = false;
  bool writer_exit = false;
  platform::Error out_err;
  bool dead = false;  // closed: reads and writes of the handler fail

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
  // Under mu: no handler is running for the connection.
  bool HandlerIdleLocked() const { return !req_stream.handler_running(); }
  platform::Error WriteError(const boost::system::error_code& ec) const {
    return platform::Error::New(Sprintf("write tcp %s->%s: %s", FormatAddress(info.local).c_str(),
                                        FormatAddress(info.remote).c_str(), ec.message().c_str()));
  }

  // Under mu: wake the writer (from a handler thread). A writer busy with
  // a batch looks for the next one under mu when it is done, unwoken.
  void NotifyWriterLocked() {
    if (writer_notified || writing) return;
    writer_notified = true;
    auto self = shared_from_this();
    asio::post(strand, [self] { self->writer_waker.NotifyHere(); });
  }

  // On the strand: wake the reading coroutine, and end a read that nobody
  // waits for any more once the response is out.
  void CheckOnStrand() {
    main_waker.NotifyHere();
    std::lock_guard lk(mu);
    if (HandlerIdleLocked() && pending.empty() && sealed.empty() && !writing && reading &&
        close_after) {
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
      if (chunked_) AppendChunkSize(n, c.pending);
      if (n >= kBorrowMin && !c.reading && !c.writer_in_tls && !c.sealing &&
          c.req_stream.body_ended()) {
        // Nobody else is in the stream (no body to read, the writer at most
        // sending earlier records): encrypt here, after what is queued, so
        // that this thread's encryption overlaps the socket's writes.
        SealHere(data.substr(0, n), lk);
        // Two batches of records ahead of the socket at most.
        while (c.sealed.size() >= 2 * kOutLimit && !c.out_err && !c.dead) c.cv.wait(lk);
      } else if (n >= kBorrowMin) {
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
      if (chunked_) c.pending.append(kChunkEnd);
      data.remove_prefix(n);
      while (c.pending.size() >= kOutLimit && !c.out_err && !c.dead) {
        c.NotifyWriterLocked();
        c.cv.wait(lk);
      }
      if (c.out_err) return c.out_err;
      if (c.dead) return ErrConnectionClosed();
    }
    if (last && chunked_) c.pending.append(kLastChunk);
    if (last && !c.pending.empty() && !c.reading && !c.writer_in_tls && !c.sealing &&
        c.sealed.empty() && !c.writing && !c.out_err && !c.dead && c.req_stream.body_ended()) {
      // The response ends here and nobody is at the socket: its rest goes
      // out from this thread, without a turn of the writer.
      SealHere({}, lk);
    }
    // The end of a response is not announced here: the handler's task
    // ends right after, and its one post to the strand wakes the writer.
    if ((flush && !last) || c.pending.size() >= kNotifyWriter) c.NotifyWriterLocked();
    return {};
  }

 private:
  // Under c.mu, with the stream free (no body being read, the writer not
  // in it): encrypts what is queued and then data on this thread, sends
  // what the socket takes now when nothing is ahead, and leaves the rest
  // to the writer.
  void SealHere(std::string_view data, std::unique_lock<std::mutex>& lk) {
    H1Conn& c = c_;
    c.sealing = true;
    std::string queued;
    queued.swap(c.pending);
    std::string records;
    if (c.sealed.empty()) records.swap(c.sealed);  // a buffer to reuse
    lk.unlock();
    boost::system::error_code ec;
    c.stream->Seal(asio::buffer(queued), ec);
    if (!ec) c.stream->Seal(asio::buffer(data.data(), data.size()), ec);
    c.stream->TakeOutput(records);
    lk.lock();
    c.sealing = false;
    if (!ec && c.sealed.empty() && !c.writing && !c.out_err && !c.dead) {
      // Nothing is ahead of these records: this thread writes what the
      // socket takes now, and only the rest waits for the writer (one
      // thread from the disk to the socket while the client keeps up).
      SendNow(records, lk);
    }
    if (c.sealed.empty()) {
      c.sealed.swap(records);
    } else if (!records.empty()) {
      c.sealed.append(records);
    }
    if (c.pending.empty()) {
      queued.clear();
      c.pending.swap(queued);  // keeps its capacity
    }
    if (ec && !c.out_err) {
      c.out_err = c.WriteError(ec);
      c.close_after = true;
    }
    // The writer is woken only for what this thread could not send.
    if (!c.sealed.empty() || !c.pending.empty() || c.out_err) c.NotifyWriterLocked();
  }

  // Under c.mu (released while sending): writes the front of records to
  // the socket without waiting, and drops what went out.
  void SendNow(std::string& records, std::unique_lock<std::mutex>& lk) {
    H1Conn& c = c_;
    c.handler_sending = true;
    const int fd = c.stream->socket().native_handle();
    lk.unlock();
    size_t off = 0;
    int err = 0;
    while (off < records.size()) {
      ssize_t k =
          ::send(fd, records.data() + off, records.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k > 0) {
        off += static_cast<size_t>(k);
      } else if (k < 0 && errno == EINTR) {
        continue;
      } else {
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
        break;
      }
    }
    lk.lock();
    c.handler_sending = false;
    if (c.close_deferred) {
      c.close_deferred = false;
      asio::post(c.strand, [self = c.shared_from_this()] {
        boost::system::error_code ec;
        self->stream->socket().close(ec);
      });
    }
    if (err != 0 && !c.out_err) {
      c.out_err = c.WriteError(boost::system::error_code(err, boost::system::system_category()));
      c.close_after = true;
    }
    if (off == records.size()) {
      records.clear();
    } else {
      records.erase(0, off);
    }
  }

  void WriteHead(const ResponseHead& h) {
    H1Conn& c = c_;
    c.req_stream.HeadSent();
    H1Framing f = AppendResponseHead(h, c.req11, c.close_after, c.pending);
    c.close_after = f.close;
    chunked_ = f.chunked;
  }

  H1Conn& c_;
  bool chunked_ = false;
};

asio::awaitable<void> H1Conn::WriteLoop() {
  std::string wire;  // records on their way to the socket
  std::string more;  // records this coroutine encrypted after the handler's
  for (;;) {
    std::string_view lent;
    bool in_tls = false;
    {
      std::unique_lock lk(mu);
      writer_notified = false;
      const bool work = (!pending.empty() || borrowed_pending || !sealed.empty()) && !out_err;
      // While the handler encrypts, only the records it took out can go;
      // while it writes to the socket, nothing.
      if (!work || handler_sending || (sealing && sealed.empty())) {
        if (!work && writer_exit) break;
        lk.unlock();
        CheckOnStrand();
        co_await writer_waker.Wait();
        continue;
      }
      wire.clear();
      wire.swap(sealed);  // the handler's records first; it gets a buffer back
      if (!sealing) {
        std::swap(pending, inflight);
        if (borrowed_pending) {
          lent = borrowed;
          borrowed_taken = true;
        }
        in_tls = writer_in_tls = true;
      }
      writing = true;
      // Space freed for a handler blocked in Send.
      cv.notify_all();
    }
    // Encrypt what was queued, then the lent bytes (the handler waits for
    // them), take every record, and let the handler go before the records
    // reach the socket.
    boost::system::error_code ec;
    if (in_tls) {
      stream->Seal(asio::buffer(inflight), ec);
      if (!ec) stream->Seal(asio::buffer(lent.data(), lent.size()), ec);
      if (wire.empty()) {
        stream->TakeOutput(wire);
      } else if (stream->HasOutput()) {
        stream->TakeOutput(more);
        wire.append(more);
      }
      inflight.clear();
      if (inflight.capacity() > 2 * kOutLimit) inflight.shrink_to_fit();
    }
    {
      std::lock_guard lk(mu);
      writer_in_tls = false;
      if (!lent.empty()) {
        borrowed_pending = false;
        borrowed_taken = false;
        borrowed = {};
      }
      cv.notify_all();
    }
    if (!ec && !wire.empty()) {
      co_await asio::async_write(stream->socket(), asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    wire.clear();
    if (wire.capacity() > 4 * kOutLimit) wire.shrink_to_fit();
    {
      std::lock_guard lk(mu);
      writing = false;
      if (ec && !out_err) {
        out_err = WriteError(ec);
        close_after = true;
      }
      cv.notify_all();
    }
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
      std::lock_guard lk(c.mu);
      // A failed handler's response goes out as far as it got, and so does
      // one short of its length: the connection closes before either could
      // look complete.
      if (!served.complete) c.close_after = true;
      c.req_stream.HandlerEnded();
      c.cv.notify_all();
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
  std::lock_guard lk(mu);
  reading = false;
  if (failed) close_after = true;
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
    {
      std::lock_guard lk(mu);
      continue_sent = false;
      close_after = !codec.keep_alive() || control->shutting_down;
      req11 = codec.http11();
    }
    RunHandler(std::move(req));

    // Feed the body to the handler as it asks, and wait for it to end.
    for (;;) {
      bool do_read = false;
      {
        std::lock_guard lk(mu);
        if (HandlerIdleLocked() && ((pending.empty() && sealed.empty() && !writing) || out_err)) {
          break;
        }
        if (!dead && req_stream.WantsInput() == Stream::Input::kRead) {
          do_read = true;
          if (!continue_sent && req_stream.expect_continue()) {
            continue_sent = true;
            if (!req_stream.head_sent()) {
              pending.append(kContinue);
              writer_waker.NotifyHere();
            }
          }
          reading = true;
        }
      }
      if (!do_read) {
        co_await main_waker.Wait();
        continue;
      }
      co_await ReadBody();
    }
    bool again;
    {
      std::lock_guard lk(mu);
      again =
          !close_after && !out_err && !dead && !req_stream.read_broken() && req_stream.body_ended();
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
    c->req_stream.Close();
    std::unique_lock lk(c->mu);
    c->dead = true;
    c->cv.notify_all();
    if (c->handler_sending) {
      c->close_deferred = true;  // the handler's thread is in a write on the socket
      return;
    }
    lk.unlock();
    boost::system::error_code ec;
    c->stream->socket().close(ec);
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
  c->req_stream.Close();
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
      if (!c->req_stream.handler_running()) break;
    }
    co_await c->main_waker.Wait();
  }
}

}  // namespace platform::http::internal
