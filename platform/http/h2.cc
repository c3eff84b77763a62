// HTTP/2 connections on nghttp2. The session lives on the connection's
// strand: one coroutine feeds it what the socket delivers, another writes
// what it produces. Each request's handler runs on the handler pool and
// meets the session only through its stream's buffers:
//  - request body: DATA is buffered per stream and the connection window is
//    credited at once, so a stream whose handler is busy cannot block the
//    others; the stream window is credited as the handler reads, which bounds
//    each stream's buffer to its window.
//  - response body: the handler's writes fill the stream's buffer (Write
//    blocks past kStreamOutLimit); each DATA frame is encrypted straight from
//    it, its frame head written over bytes already sent, and the provider
//    defers while it is empty.
#include <nghttp2/nghttp2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cctype>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"
#include "platform/http/server_internal.h"
#include "platform/http/stream.h"
#include "platform/log/log.h"

namespace platform::http::internal {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Streams a client may have open at once: advertised, and past it each new
// stream is refused (RST_STREAM with REFUSED_STREAM, which clients retry).
// The library is told of no limit: it treats a stream past the limit it
// knows of, once acknowledged, as an error of the whole connection.
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr uint32_t kLibraryStreamLimit = 0xffffffffu;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnWindow = 16 << 20;
constexpr size_t kReadChunk = 64 * 1024;
// A stream's response buffer: the handler may run this far ahead of the
// socket (a whole 256 KiB write while the previous one is still queued).
constexpr size_t kStreamOutLimit = 2 * kOutLimit;
// A handler's write waits until no more than this is buffered, so that the
// whole write (up to kOutLimit) fits.
constexpr size_t kStreamOutRoom = kStreamOutLimit - kOutLimit;
// The bytes of one DATA frame at most: with its 9-byte head it fills one
// TLS record.
constexpr size_t kDataFrameBytes = 16384 - 9;
// A request body left unread when its response is complete is still taken
// (and dropped) up to this much, so a client that sends the whole body
// before it reads the answer gets to the answer; past it (or when the
// declared length is larger) the stream is reset with NO_ERROR. It covers a
// write of a default-sized chunk.
constexpr int64_t kMaxUnreadBody = 16 << 20;

struct H2Conn;

// One stream as the session's side frames it: its request head as it
// arrives, how far its exchange has got in frames, and the settling of a
// body left unread. The strand's only; the rest of the exchange, which the
// handler shares, is in H2Stream::body.
struct H2Framing {
  size_t header_bytes = 0;  // of the request's head, as its size limit counts them
  bool headers_too_large = false;
  bool dispatched = false;       // the request's head is in and has been acted on
  bool handler_done = false;     // no handler runs for it (any more)
  bool length_declared = false;  // the response's head gave its length
  bool data_sent = false;        // a DATA frame with bytes of the response has gone out
  bool end_sent = false;         // the response's END_STREAM has gone out
  int64_t discarded = 0;         // request body bytes dropped unread
  bool reset_sent = false;       // the server has reset the stream

  // The exchange has ended well on the server's side: the handler is done,
  // the response's end has gone out, and the stream is not reset.
  bool Answered() const { return handler_done && end_sent && !reset_sent; }
};

struct H2Stream : StreamHooks, std::enable_shared_from_this<H2Stream> {
  explicit H2Stream(H2Conn* c) : conn(c), body(*this, BodyFlow::kWindow, 0) {}

  // StreamHooks: the handler's body reads reach the session on the strand
  // (the handler's task keeps the connection alive meanwhile).
  void BodyProgress() override;
  void ResponseProgress() override;
  platform::Error ReadTimeoutError() const override {
    static const platform::Error e = platform::Error::New("i/o timeout");
    return e;
  }

  H2Conn* const conn;
  int32_t id = 0;
  // Filled in on the strand as the head arrives; the handler's once it is
  // dispatched.
  Request req;
  H2Framing framing;  // strand only

  // The request body, the response's bytes and the exchange's state.
  Stream body;
};

struct H2Conn : std::enable_shared_from_this<H2Conn> {
  H2Conn(std::unique_ptr<SslStream> s, const Strand& st, ConnInfo i, ServerHooks h)
      : stream(std::move(s)),
        strand(st),
        writer_waker(st),
        done_waker(st),
        info(std::move(i)),
        hooks(std::move(h)),
        idle(st, info.idle_timeout) {}
  ~H2Conn() {
    if (session) nghttp2_session_del(session);
  }

  std::unique_ptr<SslStream> stream;
  Strand strand;
  Waker writer_waker;
  Waker done_waker;
  ConnInfo info;
  ServerHooks hooks;
  IdleTimer idle;
  // Strand only.
  nghttp2_session* session = nullptr;
  std::map<int32_t, std::shared_ptr<H2Stream>> streams;
  std::string wbuf;  // frames not yet encrypted, in order
  // The batch's DATA frames are copied into wbuf (the last bytes of a body
  // are in it, and its END_STREAM frame is to follow them).
  bool copy_frames = false;
  bool reader_done = false;
  bool settings_sent = false;
  int running = 0;  // handlers in progress

  H2Stream* Find(int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
  }

  void Dispatch(H2Stream* s, bool end_stream);
  void SettleUnread(H2Stream* s);
  void RunHandler(std::shared_ptr<H2Stream> s);
  void SubmitSimple(int32_t id, int status);

  // With no stream open and no handler running the connection is idle: if
  // it stays so, it is told GOAWAY, and it ends as after Shutdown.
  void UpdateIdle() {
    if (!streams.empty() || running > 0) {
      idle.Disarm();
      return;
    }
    idle.Arm([w = weak_from_this()] {
      auto c = w.lock();
      if (!c || !c->session || !c->streams.empty() || c->running > 0) return;
      nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE,
                            nghttp2_session_get_last_proc_stream_id(c->session), NGHTTP2_NO_ERROR,
                            nullptr, 0);
      c->writer_waker.NotifyHere();
    });
  }

  asio::awaitable<void> ReadLoop();
  asio::awaitable<void> WriteLoop();
};

// ---------------------------------------------------------------------------
// nghttp2 callbacks (strand)

// The first frame the server sends is its SETTINGS: the stream limit the
// library was given there is replaced by the one advertised.
void AdvertiseStreamLimit(char* frame, size_t length) {
  if (length < 9 || frame[3] != NGHTTP2_SETTINGS || (frame[4] & NGHTTP2_FLAG_ACK)) return;
  size_t len = (static_cast<uint8_t>(frame[0]) << 16) | (static_cast<uint8_t>(frame[1]) << 8) |
               static_cast<uint8_t>(frame[2]);
  for (size_t at = 9; at + 6 <= 9 + len && at + 6 <= length; at += 6) {
    uint16_t id = static_cast<uint16_t>((static_cast<uint8_t>(frame[at]) << 8) |
                                        static_cast<uint8_t>(frame[at + 1]));
    if (id != NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) continue;
    for (int i = 0; i < 4; ++i) {
      frame[at + 2 + i] = static_cast<char>(kMaxConcurrentStreams >> (8 * (3 - i)));
    }
  }
}

// The frames of one batch: encrypted once the session has no more (or
// before the next DATA frame, which is encrypted from its stream's buffer).
ssize_t OnSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (c->wbuf.size() + c->stream->OutputSize() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  const size_t at = c->wbuf.size();
  c->wbuf.append(reinterpret_cast<const char*>(data), length);
  if (!c->settings_sent) {
    c->settings_sent = true;
    AdvertiseStreamLimit(c->wbuf.data() + at, length);
  }
  return static_cast<ssize_t>(length);
}

int OnSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t length,
               nghttp2_data_source* source, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (c->wbuf.size() + c->stream->OutputSize() >= kWriteBatch) return NGHTTP2_ERR_WOULDBLOCK;
  auto* s = static_cast<H2Stream*>(source->ptr);
  // The last bytes of a body are copied, and encrypted with the rest of the
  // batch: the empty END_STREAM frame that follows them when the body's
  // length was not declared (see OnReadBody) reaches the client in their
  // TLS record, and the short answers of a batch share one record. The
  // frames after them in the batch are copied too, so that nothing is
  // encrypted ahead of them.
  const bool copy = c->copy_frames || s->body.OutEndsWith(length);
  c->wbuf.append(reinterpret_cast<const char*>(framehd), 9);
  if (frame->data.padlen > 0) c->wbuf.push_back(static_cast<char>(frame->data.padlen - 1));
  bool ok;
  if (copy) {
    c->copy_frames = true;
    ok = s->body.SendOut({}, length, kStreamOutRoom, [c](std::string_view b) {
      c->wbuf.append(b.data(), b.size());
      return true;
    });
  } else {
    // The frames before this one, its head and its bytes are encrypted in
    // one piece where the stream's buffer has room for the first two.
    ok = s->body.SendOut(c->wbuf, length, kStreamOutRoom, [c](std::string_view b) {
      boost::system::error_code ec;
      return c->stream->Seal(asio::buffer(b.data(), b.size()), ec);
    });
    c->wbuf.clear();
  }
  if (frame->data.padlen > 1) c->wbuf.append(frame->data.padlen - 1, '\0');
  return ok ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
}

// Where a body's END_STREAM goes:
//  - Its length declared (by the handler, or by the server for a short
//    body), on the DATA frame with its last bytes, once they are known to be
//    the last. A client that has all the bytes it was told of takes the
//    response as done, and with the end of the stream not yet in, it resets
//    the stream (libcurl 7.88 does); the library ends a connection that
//    resets streams at such a rate, as it ends a flood of resets, and every
//    request still on it fails. After earlier frames, the last byte goes in
//    a frame of its own: a client whose buffer for the stream filled
//    mid-frame holds back its parser there (libcurl 7.88 does), and once it
//    has taken the bytes held back it goes by the length, with the frame's
//    END_STREAM not yet read; one byte still to come, it reads on, and that
//    frame fits in the room it has.
//  - Otherwise, on a DATA frame of its own, empty. A client that holds back
//    its parser mid-frame takes in the frame's end, END_STREAM with it, only
//    with the next bytes it reads. When those were the last bytes the
//    connection sent, a response that only its stream's end ends would
//    never end for it: all its bytes in, and waiting. The empty frame always
//    follows the last bytes (in the same write), and it has nothing to hold
//    back.
ssize_t OnReadBody(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto* s = static_cast<H2Stream*>(source->ptr);
  bool last = false;
  size_t n = s->body.OutReady(std::min(length, kDataFrameBytes), &last);
  if (n == 0) {
    if (last) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (last && s->framing.length_declared) {
    if (s->framing.data_sent && n > 1) {
      --n;  // the last byte follows on its own
    } else {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
  }
  s->framing.data_sent = true;
  return static_cast<ssize_t>(n);
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  if (c->streams.size() >= kMaxConcurrentStreams) {
    // Its headers are still decoded (the header table stays in step), and
    // then dropped: the stream has no state of ours.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  auto s = std::make_shared<H2Stream>(c);
  s->id = frame->hd.stream_id;
  s->req.proto = "HTTP/2.0";
  s->req.remote_addr = c->info.remote_text;
  c->streams[s->id] = s;
  nghttp2_session_set_stream_user_data(session, s->id, s.get());
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (!s || s->framing.headers_too_large) return 0;
  s->framing.header_bytes += namelen + valuelen + 32;
  if (s->framing.header_bytes > kMaxHeaderBytes) {
    s->framing.headers_too_large = true;
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  Request& r = s->req;
  if (!n.empty() && n[0] == ':') {
    if (n == ":method")
      r.method = std::move(v);
    else if (n == ":path")
      r.request_uri = std::move(v);
    else if (n == ":authority")
      r.host = std::move(v);
    return 0;
  }
  if (n == "host") {
    if (r.host.empty()) r.host = std::move(v);
    return 0;
  }
  if (n == "cookie") {
    // Split cookie fields are one header line, as in HTTP/1.1.
    const auto* prev = r.header.Values("Cookie");
    if (prev && !prev->empty()) {
      r.header.map()["Cookie"].front() += "; " + v;
      return 0;
    }
  }
  r.header.Add(n, std::move(v));
  return 0;
}

void EndBody(H2Stream* s) { s->body.End(); }

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  H2Stream* s = frame->hd.stream_id ? c->Find(frame->hd.stream_id) : nullptr;
  if (!s) return 0;
  bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST && !s->framing.dispatched) {
        c->Dispatch(s, end);
      } else if (end) {
        EndBody(s);  // trailers end the body
      }
      break;
    case NGHTTP2_DATA:
      if (end) EndBody(s);
      break;
    default:
      break;
  }
  return 0;
}

int OnDataChunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                size_t len, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  nghttp2_session_consume_connection(session, len);
  H2Stream* s = c->Find(stream_id);
  if (!s || s->framing.handler_done) {
    // Nobody will read it: give the stream its window back at once.
    if (s) {
      nghttp2_session_consume_stream(session, stream_id, len);
      s->framing.discarded += static_cast<int64_t>(len);
      c->SettleUnread(s);
    }
    return 0;
  }
  s->body.Append(std::string_view(reinterpret_cast<const char*>(data), len));
  return 0;
}

int OnFrameSend(nghttp2_session* /*session*/, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
      !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    return 0;
  }
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (!s) return 0;
  s->framing.end_sent = true;
  c->SettleUnread(s);
  return 0;
}

// A client that stops sending a body once it has the answer may end the
// stream short of the length it declared, and the library then resets the
// stream with PROTOCOL_ERROR. When the answer is complete and the handler
// done, the exchange has ended well, and the reset says so (NO_ERROR): a
// client that reads the answer must not take it for a failure.
int OnBeforeFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_RST_STREAM ||
      frame->rst_stream.error_code != NGHTTP2_PROTOCOL_ERROR) {
    return 0;
  }
  auto* c = static_cast<H2Conn*>(user);
  H2Stream* s = c->Find(frame->hd.stream_id);
  if (!s || !s->framing.Answered()) return 0;
  s->framing.reset_sent = true;
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return NGHTTP2_ERR_CANCEL;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* c = static_cast<H2Conn*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  H2Stream* s = it->second.get();
  {
    static const platform::Error closed = platform::Error::New("http2: stream closed");
    s->body.Close(closed, closed);
  }
  c->streams.erase(it);
  return 0;
}

// ---------------------------------------------------------------------------
// Handler side

void H2Stream::BodyProgress() {
  asio::post(conn->strand, [c = conn->shared_from_this(), s = shared_from_this()] {
    const internal::BodyProgress p = s->body.TakeProgress();
    if (!c->session || s->body.closed()) return;
    if (p.send_continue) {
      static const char kStatus[] = ":status";
      static const char k100[] = "100";
      nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(kStatus)),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(k100)), 7, 3,
                          NGHTTP2_NV_FLAG_NONE}};
      nghttp2_submit_headers(c->session, NGHTTP2_FLAG_NONE, s->id, nullptr, nv, 1, nullptr);
    }
    if (p.credit > 0) nghttp2_session_consume_stream(c->session, s->id, p.credit);
    if (p.send_continue || p.credit > 0) c->writer_waker.NotifyHere();
  });
}

void H2Stream::ResponseProgress() {
  asio::post(conn->strand, [c = conn->shared_from_this(), s = shared_from_this()] {
    if (!s->body.TakeResume()) return;
    if (c->session && !s->body.closed()) nghttp2_session_resume_data(c->session, s->id);
    c->writer_waker.NotifyHere();
  });
}

bool ConnectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

class H2Transport : public ResponseTransport {
 public:
  H2Transport(std::shared_ptr<H2Conn> c, std::shared_ptr<H2Stream> s)
      : c_(std::move(c)), s_(std::move(s)) {}

  platform::Error Send(const ResponseHead* head, std::string_view data, bool, bool last) override {
    Stream& s = s_->body;
    bool taken = false;  // bytes of this call are in the buffer: it has succeeded so far
    // A body of a declared length ends with its last byte, not only once
    // the handler returns: its end then leaves with those bytes.
    if (head) left_ = head->content_length;
    if (left_ >= 0) {
      left_ -= static_cast<int64_t>(std::min<size_t>(data.size(), left_));
      if (left_ == 0) last = true;
    }
    if (head) {
      const bool ends = last && data.empty();
      platform::Error err;
      if (head->body_allowed && !head->head_method) {
        // The first bytes, and the end when they are all, are in place
        // before the head is submitted: a short answer leaves in one go,
        // head and body together.
        const bool had = !data.empty();
        err = s.PutFirst(data, kStreamOutLimit, last);
        taken = had && !err;
      }
      SubmitHead(*head, ends);
      if (err) return err;
    }
    if (!body_) return {};  // HEAD, 1xx, 204, 304: writes are dropped
    // The stream may have closed once the first bytes left (the client
    // had all it wanted): what was taken counts as written.
    if (taken && data.empty()) return {};
    return s.Put(data, last, kStreamOutRoom, kOutLimit);
  }

 private:
  void SubmitHead(const ResponseHead& h, bool ends) {
    s_->body.HeadSent();
    body_ = h.body_allowed && !h.head_method;
    bool end_stream = !body_ || ends;
    const bool declared = h.content_length >= 0;
    auto fields = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
    fields->emplace_back(":status", std::to_string(h.status));
    auto add = [&](const std::string& k, const std::string& v) {
      std::string lower(k);
      for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
      if (ConnectionSpecific(lower) || lower.empty()) return;
      std::string value;
      for (char ch : v) value.push_back(ch == '\r' || ch == '\n' ? ' ' : ch);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      size_t b = value.find_first_not_of(" \t");
      fields->emplace_back(std::move(lower),
                           b == std::string::npos ? std::string() : value.substr(b));
    };
    for (const auto& [k, vs] : h.header.map()) {
      for (const auto& v : vs) add(k, v);
    }
    for (const auto& [k, v] : h.extra) add(k, v);
    auto c = c_;
    auto s = s_;
    asio::post(c->strand, [c, s, fields, end_stream, declared] {
      if (!c->session || s->body.closed()) return;
      s->framing.length_declared = declared;
      std::vector<nghttp2_nv> nva;
      nva.reserve(fields->size());
      for (auto& [k, v] : *fields) {
        nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                       k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
      }
      nghttp2_data_provider prd;
      prd.source.ptr = s.get();
      prd.read_callback = OnReadBody;
      nghttp2_submit_response(c->session, s->id, nva.data(), nva.size(),
                              end_stream ? nullptr : &prd);
      c->writer_waker.NotifyHere();
    });
  }

  std::shared_ptr<H2Conn> c_;
  std::shared_ptr<H2Stream> s_;
  bool body_ = true;
  int64_t left_ = -1;  // bytes of the declared length still to come; -1: none declared
};

// ---------------------------------------------------------------------------

void H2Conn::SubmitSimple(int32_t id, int status) {
  std::string code = std::to_string(status);
  nghttp2_nv nv[] = {{reinterpret_cast<uint8_t*>(const_cast<char*>(":status")),
                      reinterpret_cast<uint8_t*>(code.data()), 7, code.size(),
                      NGHTTP2_NV_FLAG_NONE}};
  nghttp2_submit_response(session, id, nv, 1, nullptr);
}

// The response is complete and the handler has ended: a body still coming
// is dropped as it arrives, up to a bound (a client may send it all before
// it reads the answer), and then the client is told to stop sending it.
void H2Conn::SettleUnread(H2Stream* s) {
  if (!s->framing.Answered()) return;
  if (s->body.body_ended()) return;
  if (s->req.content_length > kMaxUnreadBody || s->framing.discarded > kMaxUnreadBody) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    s->framing.reset_sent = true;
  }
}

void H2Conn::Dispatch(H2Stream* s, bool end_stream) {
  s->framing.dispatched = true;
  Request& r = s->req;
  {
    std::string expect = r.header.Get("Expect");
    for (char& ch : expect) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    s->body.Begin(!end_stream, expect == "100-continue");
  }
  if (s->framing.headers_too_large) {
    SubmitSimple(s->id, 431);
    s->framing.handler_done = true;
    return;
  }
  if (r.method.empty() || (r.request_uri.empty() && r.method != "CONNECT")) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  if (!ParseTarget(r)) {
    SubmitSimple(s->id, 400);
    s->framing.handler_done = true;
    return;
  }
  if (end_stream) {
    r.content_length = 0;
  } else {
    std::string cl = r.header.Get("Content-Length");
    char* e = nullptr;
    long long v = cl.empty() ? -1 : strtoll(cl.c_str(), &e, 10);
    r.content_length = (!cl.empty() && *e == '\0' && v >= 0) ? v : -1;
  }
  auto it = streams.find(s->id);
  if (it != streams.end()) RunHandler(it->second);
}

void H2Conn::RunHandler(std::shared_ptr<H2Stream> s) {
  ++running;
  s->body.HandlerStarted();
  RunHandlerTask(hooks, [self = shared_from_this(), s = std::move(s)]() mutable {
    bool failed;
    {
      H2Transport transport(self, s);
      failed = !ServeRequest(self->hooks.handler, s->req, s->body, *s, transport,
                             kH2BufferBeforeData, "http2")
                    .ok;
      s->body.HandlerEnded();
    }
    // The task's references go to the strand with the news: the connection
    // is never destroyed on this thread.
    Strand strand = self->strand;
    asio::post(strand, [self = std::move(self), s = std::move(s), failed] {
      --self->running;
      s->framing.handler_done = true;
      self->done_waker.NotifyHere();
      self->writer_waker.NotifyHere();  // the connection may be idle now
      if (!self->session || s->body.closed()) return;
      const size_t buffered = s->body.DropBuffered();
      if (buffered > 0) nghttp2_session_consume_stream(self->session, s->id, buffered);
      s->framing.discarded += static_cast<int64_t>(buffered);
      if (failed) {
        nghttp2_submit_rst_stream(self->session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        s->framing.reset_sent = true;
      } else {
        self->SettleUnread(s.get());
      }
      self->writer_waker.NotifyHere();
    });
  });
}

asio::awaitable<void> H2Conn::ReadLoop() {
  // Not zeroed: a connection that sends little touches only the pages its
  // frames land in (each idle connection would hold 64 KiB otherwise).
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(kReadChunk);
  for (;;) {
    boost::system::error_code ec;
    size_t n = co_await stream->async_read_some(asio::buffer(buf.get(), kReadChunk),
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ssize_t rv = nghttp2_session_mem_recv(session, buf.get(), n);
    writer_waker.NotifyHere();
    if (rv < 0) break;
  }
  reader_done = true;
  writer_waker.NotifyHere();
}

asio::awaitable<void> H2Conn::WriteLoop() {
  std::string wire;  // records on their way to the socket
  for (;;) {
    if (nghttp2_session_send(session) != 0) break;
    boost::system::error_code ec;
    if (!wbuf.empty()) {
      stream->Seal(asio::buffer(wbuf), ec);
      wbuf.clear();
      copy_frames = false;
      if (ec) break;
    }
    if (stream->HasOutput()) {
      stream->TakeOutput(wire);
      co_await asio::async_write(stream->socket(), asio::buffer(wire),
                                 asio::redirect_error(asio::use_awaitable, ec));
      wire.clear();
      if (wire.capacity() > 4 * kWriteBatch) wire.shrink_to_fit();
      if (ec) break;
      continue;
    }
    if (reader_done) break;
    if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
    UpdateIdle();
    co_await writer_waker.Wait();
  }
  // Ends the reader too.
  boost::system::error_code ec;
  stream->socket().close(ec);
}

}  // namespace

asio::awaitable<void> ServeH2(std::unique_ptr<SslStream> stream,
                              std::shared_ptr<ConnControl> control, ConnInfo info,
                              ServerHooks hooks) {
  auto c = std::make_shared<H2Conn>(std::move(stream), control->strand, std::move(info),
                                    std::move(hooks));

  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, OnSend);
  nghttp2_session_callbacks_set_send_data_callback(cbs, OnSendData);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, OnFrameSend);
  nghttp2_session_callbacks_set_before_frame_send_callback(cbs, OnBeforeFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // A closed stream is forgotten at once. The library would otherwise keep
  // each one (some 200 bytes) for the priority tree as long as the
  // connection lives, since the stream limit it knows of is no limit: a
  // connection serving many requests would grow without bound.
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_session_server_new2(&c->session, cbs, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kLibraryStreamLimit},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderBytes)},
  };
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  nghttp2_session_set_local_window_size(c->session, NGHTTP2_FLAG_NONE, 0, kConnWindow);

  control->on_shutdown = [c] {
    if (!c->session) return;
    nghttp2_submit_goaway(c->session, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(c->session), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    c->writer_waker.NotifyHere();
  };
  control->on_kill = [c] {
    boost::system::error_code ec;
    c->stream->socket().close(ec);
  };
  if (control->shutting_down) control->on_shutdown();

  co_await (c->ReadLoop() && c->WriteLoop());
  c->idle.Disarm();
  control->on_shutdown = nullptr;
  control->on_kill = nullptr;

  // Every stream still open fails now; wait for their handlers.
  const platform::Error lost = platform::Error::New("http2: client connection lost");
  for (auto& [id, s] : c->streams) {
    s->body.Close(lost, lost);
  }
  c->streams.clear();
  nghttp2_session_del(c->session);
  c->session = nullptr;
  while (c->running > 0) co_await c->done_waker.Wait();
}

}  // namespace platform::http::internal
