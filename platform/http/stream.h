// One request as both protocols serve it: the request body on its way from
// the connection to the handler (a bounded buffer with its flow control and
// the handler's read deadline), where the exchange stands, the response's
// bytes on their way to the connection, and the handler's end with a body it
// left unread. The connection (HTTP/1.1 or HTTP/2) only frames and parses:
// it feeds the stream from its I/O strand, takes the response's bytes (or,
// on HTTP/1.1, records the stream sealed) and is reached by the stream
// through StreamHooks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/framing.h"
#include "platform/http/http.h"

namespace platform::http::internal {

class TlsStream;

// Where an exchange stands. A handler starts as soon as the head is in, so
// the body may still be arriving while it runs and while it answers.
enum class StreamState : uint8_t {
  kHeaders,     // the request's head is being received
  kBody,        // the handler runs and the body has not ended yet
  kHandler,     // the handler runs; the body has ended (or there is none)
  kResponding,  // the handler runs and its response head has gone out
  kDone,        // the handler has ended
};
const char* StreamStateName(StreamState s);

// How the connection paces a body.
enum class BodyFlow : uint8_t {
  // The connection reads ahead while less than a bound is buffered, and
  // looks again once the handler has made room (HTTP/1.1).
  kReadAhead,
  // The peer sends within a window; the bytes the handler takes are
  // credited back to it (HTTP/2).
  kWindow,
};

class Stream;

// What a stream asks of its connection.
class StreamHooks {
 public:
  virtual ~StreamHooks() = default;
  // Called with the stream's lock held, from the handler's thread: the
  // connection has something to do for this stream's body (the handler has
  // asked for it, made room, or has bytes to credit). It posts to the
  // connection's strand, which then calls Stream::TakeProgress; it takes no
  // lock.
  virtual void BodyProgress() = 0;
  // The error of a body read that got nothing within the read deadline.
  virtual platform::Error ReadTimeoutError() const = 0;
  // The handler's thread, no lock held: a body read has timed out.
  virtual void ReadTimedOut() {}
  // The handler's thread, no lock held: the handler has returned and left
  // the body unsettled (Stream::body_unsettled); the connection settles it
  // before the response's end goes out.
  virtual void LeftUnread(Stream& s) { (void)s; }
  // Called with the stream's lock held, from the handler's thread: response
  // bytes have come for a connection that waited for them (see
  // Stream::TakeResume). It posts to the connection's strand and takes no
  // lock. With a sealed response (see Stream's TLS section), the
  // connection's writer has bytes or records to take.
  virtual void ResponseProgress() {}
  // The error of a failed write to the connection's socket (what: the
  // system's or TLS's text).
  virtual platform::Error WriteError(const std::string& what) const {
    return platform::Error::New(what);
  }
  // Called with the stream's lock held, from the handler's thread: the
  // connection's close waited for this thread's write to the socket, which
  // is over. It posts the close to the connection's strand and takes no
  // lock.
  virtual void CloseDeferred() {}
};

// What Stream::TakeProgress hands the connection's strand.
struct BodyProgress {
  size_t credit = 0;    // bytes the handler took since the last call (kWindow)
  bool wanted = false;  // the handler asked for the body since the last call
  // The handler asked for a body whose client waits for "100 Continue",
  // before its response head went out.
  bool send_continue = false;
};

// The request body, the response's bytes and the state of one exchange. It
// is shared by the connection's strand (which feeds it and takes the
// response) and the handler's thread (which reads it as the request's Body
// and writes the response into it): every member but the fixed ones and
// those marked as one side's own is guarded by mu_.
class Stream : public Body {
 public:
  // tls: the connection's TLS stream, for a connection that seals each
  // response into it from the stream (HTTP/1.1); null otherwise.
  Stream(StreamHooks& hooks, BodyFlow flow, size_t read_ahead, TlsStream* tls = nullptr)
      : hooks_(hooks), flow_(flow), read_ahead_(read_ahead), tls_(tls) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // --- The connection's strand ---

  // A new request whose head is in: a body follows unless has_body is
  // false; expect_continue: the client waits for "100 Continue" before it
  // sends the body. Starts a reused stream over, its body and its response
  // (once the last one is done: OutDone); a closed stream stays closed.
  void Begin(bool has_body, bool expect_continue);
  // Body bytes for the handler.
  void Append(std::string_view data);
  // The body has ended (with the bytes appended so far).
  void End();
  // The body fails with err unless it has ended.
  void Fail(platform::Error err);
  // The exchange is over on the connection's side (the stream or the
  // connection closed): reads fail with body_err unless the body has ended
  // (null: ErrConnectionClosed), the response with out_err (null: the same).
  void Close(platform::Error body_err = {}, platform::Error out_err = {});

  enum class Input : uint8_t { kNone, kRead, kFull };
  // kReadAhead: whether to read more of the body now. kRead: the handler
  // wants it and there is room; kFull: no room (BodyProgress comes once the
  // handler has made some); kNone: nothing to read for now.
  Input WantsInput();
  // What the handler's reads have left the connection to do.
  BodyProgress TakeProgress();
  // Drops the bytes buffered and not read (the handler has ended); their
  // count, for the window.
  size_t DropBuffered();

  // --- Any thread ---

  StreamState state() const;
  // The handler's task is queued (the strand) / its response head is out /
  // it has ended (its thread).
  void HandlerStarted();
  void HeadSent();
  void HandlerEnded();
  bool handler_running() const;
  bool handler_ended() const;
  bool head_sent() const;
  bool expect_continue() const;
  bool body_ended() const;
  bool read_broken() const;  // a read timed out
  bool closed() const;
  // The body has neither ended, failed nor timed out, and the exchange is
  // still on: what the handler left unread has to be settled.
  bool body_unsettled() const;
  platform::Error out_err() const;

  // --- The response buffer, for a connection that frames each stream's
  // bytes on its own (HTTP/2). The handler's thread puts, the strand sends
  // them straight from the buffer. ---

  // The handler's thread: the first bytes of a response, before its head is
  // submitted: up to max of data is taken (without waiting), data keeps the
  // rest; last: the body ends with data. An error once the exchange is over.
  platform::Error PutFirst(std::string_view& data, size_t max, bool last);
  // The handler's thread: queues data in pieces of at most piece bytes, each
  // once no more than room is buffered; last: the body ends with data.
  platform::Error Put(std::string_view data, bool last, size_t room, size_t piece);
  // The strand: how many bytes can go out now (at most max); *last: the
  // body ends with them (with 0: it has ended). 0 without *last: nothing
  // yet, and ResponseProgress comes with the next bytes.
  size_t OutReady(size_t max, bool* last);
  // The strand: hands prefix and the next n bytes to seal, as one piece when
  // the buffer has room before those bytes (it overwrites bytes already
  // sent), and drops them; seal runs without the stream's lock, and the
  // handler may put meanwhile. A handler waiting to put is woken once no
  // more than room is left. seal's false is returned.
  bool SendOut(std::string_view prefix, size_t n, size_t room,
               const std::function<bool(std::string_view)>& seal);
  // The strand: whether the body has ended and its last n bytes are all
  // that is left to send.
  bool OutEndsWith(size_t n) const;
  // The strand, after ResponseProgress: true when the connection waited for
  // bytes (it resumes the stream's data now).
  bool TakeResume();

  // --- The response buffer of a connection with one TLS stream that each
  // response has to itself while it lasts (HTTP/1.1, tls given). The
  // handler's thread queues small bytes, and seals large ones into the TLS
  // stream itself while nobody else is in it (the strand reading the body,
  // the writer sealing), then sends the records to the socket itself while
  // nobody else writes; the connection's writer (on the strand) takes what
  // is left. Records always reach the socket in the order of their bytes.
  // ---

  // The handler's thread: bytes copied as they are (the response's framing,
  // small writes); head: they are the response head, marked sent with them
  // (a "100 Continue" never follows it). Waits while too much is queued.
  platform::Error Queue(std::string_view bytes, bool head = false);
  // The handler's thread: body bytes. Large ones are sealed from data
  // itself, on this thread or by the writer while this thread waits; small
  // ones are copied.
  platform::Error Write(std::string_view data);
  // The handler's thread, after its last Queue or Write of a call: last,
  // the response ends here (and what is left goes out from this thread
  // when nobody is at the socket); flush: it is wanted out now.
  platform::Error WriteDone(bool flush, bool last);
  // The strand: the body is about to be read from the TLS stream (so the
  // handler keeps out of it until ReadEnds); continue_bytes, unless empty,
  // are queued first if the response head has not gone out (the client
  // waits for them to send the body). True when something was queued.
  bool ReadStarts(std::string_view continue_bytes);
  void ReadEnds();
  // The strand (the writer): takes the next batch into wire, the records
  // sealed on the handler's thread and, unless it seals now, what is
  // queued, sealed here. False: nothing to take now (work: something waits
  // for another thread to be done). err: the sealing failed; a batch taken
  // must be ended with BatchSent either way.
  bool TakeBatch(std::string& wire, bool* work, platform::Error* err);
  // The strand: the batch has been written (err: it failed).
  void BatchSent(platform::Error err);
  // The strand: the response has gone out whole, or failed, and no handler
  // is running.
  bool OutDone() const;
  // The strand: a read may be cancelled to end the exchange: nothing is
  // being written, no handler runs, and a body read is in flight.
  bool OnlyReading() const;
  // The strand: closes the exchange (as Close) and tells whether the socket
  // may be closed now; false: the handler's thread is in a write to it, and
  // the close comes through CloseDeferred once it is out.
  bool CloseUnlessSending();

  // --- The handler's thread (the request's Body) ---

  ReadResult Read(char* buf, size_t len) override;
  void SetReadTimeout(std::chrono::milliseconds d) override;
  // Reads and drops the body, up to about limit bytes; true when it ended
  // within them.
  bool Drain(int64_t limit);

 private:
  void UpdateStateLocked();
  void CloseLocked(platform::Error body_err, platform::Error out_err);
  size_t BufferedLocked() const { return in_.size() - in_off_; }
  void PostProgressLocked();
  void ResumeLocked();
  size_t OutBufferedLocked() const { return out_buffered_; }
  // whole: data is the whole response (its block needs no room to grow).
  platform::Error AppendOutLocked(std::string_view data, bool whole = false);
  void DropFrontLocked();

  StreamHooks& hooks_;
  const BodyFlow flow_;
  const size_t read_ahead_;

  mutable std::mutex mu_;
  std::condition_variable cv_;                 // the handler waits here for body bytes
  StreamState state_ = StreamState::kHeaders;  // guarded by mu_
  // The body: bytes for the handler are in_[in_off_, end).
  std::string in_;                // guarded by mu_
  size_t in_off_ = 0;             // guarded by mu_
  bool in_eof_ = true;            // guarded by mu_
  platform::Error in_err_;        // guarded by mu_
  bool read_broken_ = false;      // guarded by mu_
  bool expect_continue_ = false;  // guarded by mu_
  bool continue_due_ = false;     // guarded by mu_
  // Flow: what the strand is to learn at its next TakeProgress.
  bool wanted_ = false;           // guarded by mu_: the handler has read
  bool wanted_told_ = false;      // guarded by mu_
  bool waits_room_ = false;       // guarded by mu_: the strand found the buffer full
  size_t credit_ = 0;             // guarded by mu_
  bool progress_posted_ = false;  // guarded by mu_
  // The exchange.
  bool handler_running_ = false;  // guarded by mu_
  bool handler_ended_ = false;    // guarded by mu_
  bool head_sent_ = false;        // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  platform::Error out_err_;       // guarded by mu_
  // The response: blocks of bytes for the connection, the front one being
  // sent from its off. Each block keeps kOutHeadroom bytes before its first
  // byte, so that a frame's head (and the small frames before it) can be
  // sealed with the frame's bytes in one piece; later frames use the bytes
  // already sent. Bytes never move once put: a block is appended to only
  // within its capacity while the strand may be reading it.
  static constexpr size_t kOutHeadroom = 512;
  struct OutBlock {
    std::string bytes;
    size_t off = kOutHeadroom;
  };
  std::deque<OutBlock> out_;              // guarded by mu_
  size_t out_buffered_ = 0;               // guarded by mu_: bytes not yet sent
  std::string out_spare_;                 // guarded by mu_: a sent block's buffer, for the next
  bool out_last_ = false;                 // guarded by mu_
  bool out_deferred_ = false;             // guarded by mu_: the strand waits for bytes
  bool resume_posted_ = false;            // guarded by mu_
  bool sending_ = false;                  // guarded by mu_: the strand encrypts from out_
  std::condition_variable out_cv_;        // the handler waits here for room
  std::chrono::milliseconds timeout_{0};  // the handler's thread only

  // The sealed response (tls_ set).
  void SealHereLocked(std::string_view data, std::unique_lock<std::mutex>& lk);
  void SendNowLocked(std::string& records, std::unique_lock<std::mutex>& lk);
  void NotifyWriterLocked();
  // The handler's thread: waits while a whole batch is queued for the
  // writer; the response's error, if the connection has ended meanwhile.
  platform::Error WaitPendingRoomLocked(std::unique_lock<std::mutex>& lk);
  bool TlsFreeLocked() const { return !reading_ && !writer_in_tls_ && !sealing_ && in_eof_; }
  // Set at construction. Used by one thread at a time: the strand reading
  // the body (reading_), the writer sealing (writer_in_tls_) or the
  // handler's thread sealing (sealing_).
  TlsStream* const tls_;
  std::string pending_;        // guarded by mu_: plain bytes to seal, in order
  std::string_view lent_;      // guarded by mu_: a handler's bytes to seal after pending_
  bool lent_pending_ = false;  // guarded by mu_
  bool lent_taken_ = false;    // guarded by mu_: the writer seals them, the handler waits
  // Records the handler's thread sealed and took out of the TLS stream,
  // for the writer ahead of pending_: the writer sends them while the
  // handler seals the next ones. Empty, it holds a buffer the writer gave
  // back.
  std::string sealed_;          // guarded by mu_
  bool reading_ = false;        // guarded by mu_: the strand reads the body
  bool writer_in_tls_ = false;  // guarded by mu_: the writer seals or takes records
  bool writing_ = false;        // guarded by mu_: the writer has a batch in hand
  bool sealing_ = false;        // guarded by mu_: the handler's thread seals
  // The handler's thread writes records to the socket itself (nobody else
  // was writing): the writer keeps off, and a close waits for it.
  bool handler_sending_ = false;  // guarded by mu_
  bool close_deferred_ = false;   // guarded by mu_
  bool writer_notified_ = false;  // guarded by mu_
  std::string inflight_;          // the writer's (strand) alone: pending_ being sealed
  std::string more_;              // the writer's alone: its records after the handler's
};

// Runs handler on req on the handler's thread. A handler that throws has
// failed: logged as "<log_name>: panic serving <remote>: <what>", and false
// is returned (its response must not look complete to the client).
bool CallHandler(const Handler& handler, ResponseWriter& w, Request& req, const char* log_name);

// What a handler's run came to.
struct Served {
  bool ok = false;        // the handler returned (it did not throw)
  bool complete = false;  // ok, and the response holds every byte it declared
};

// The handler task of one request, on the calling thread (the handler pool):
// runs handler with stream as the request's body and its output framed
// onto transport (first_buffer: the bytes held back for an automatic
// Content-Length). Once the handler has returned, a body it left unsettled
// goes to hooks.LeftUnread, then the response ends; a handler that failed
// has its response left as it was (the connection must end it as a
// failure). The caller marks the stream ended (HandlerEnded) once it has
// acted on the outcome.
Served ServeRequest(const Handler& handler, Request& req, Stream& stream, StreamHooks& hooks,
                    ResponseTransport& transport, size_t first_buffer, const char* log_name);

}  // namespace platform::http::internal
