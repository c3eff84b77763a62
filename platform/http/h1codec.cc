// Requests are parsed by Beast's parser, fed from the codec's own buffer;
// the parser writes the fields straight into a Request (no copy into
// Beast's containers, and no limit on a single field beyond the head's).
#include "platform/http/h1codec.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
// GCC sees the parser's optional Content-Length as maybe uninitialized where
// it is copied, in sanitizer builds; it never is.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/base/format.h"
#include "platform/http/conn_internal.h"

namespace platform::http::internal {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// These canned answers carry no Content-Length: the client finds the end of the body at the close,
// which ReadLoop brings about right after writing one.
constexpr std::string_view kAnswer431 =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";
constexpr std::string_view kAnswer400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kAnswerNoHost =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n400 Bad Request: missing required Host header";

// Buffers larger than this are given back once they are empty.
constexpr size_t kKeepBuffer = 128 * 1024;

// AppendResponseHead drops a field whose name fails here; a space, colon or line break in a name
// would otherwise change how the client splits the head.
bool ValidHeaderName(std::string_view k) {
  if (k.empty()) return false;
  for (unsigned char c : k) {
    if (!(isalnum(c) || strchr("!#$%&'*+-.^_`|~", c))) return false;
  }
  return true;
}

// Keeps a value on its own line, so that it cannot start another field or end the head early: "
// a\r\nb " goes out as "a  b", with two spaces.
void AppendValue(std::string& out, std::string_view v) {
  // CR and LF become spaces; surrounding blanks go.
  size_t b = 0, e = v.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  for (size_t i = b; i < e; ++i) out.push_back(v[i] == '\r' || v[i] == '\n' ? ' ' : v[i]);
}

}  // namespace

// Writes into the codec's own req_ by reference. The parser lives on through the body, after
// TakeRequest has moved that object's contents away, so nothing may be stored in it once the head
// is done.
class H1Codec::Parser : public bhttp::basic_parser<true> {
 public:
  explicit Parser(Request& req) : req_(req) {
    // Going over this limit surfaces in Next as header_limit, which picks the 431 answer. The body
    // limit is lifted because Beast's default would end large uploads with an error.
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
  }
  int version() const { return version_; }
  bool have_host() const { return have_host_; }
  // The body bytes of the last put, if it had any.
  std::string_view TakeBody() {
    std::string_view b = body_;
    body_ = {};
    return b;
  }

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
    if (head_done_) return;  // a chunked body's trailer
    if (name == bhttp::field::host) {
      // The host is a field of its own, not a header.
      if (!have_host_) req_.host.assign(value.data(), value.size());
      // Records that the field was there, not that it had a value: an empty Host still satisfies
      // the check in Head.
      have_host_ = true;
      return;
    }
    req_.header.Add(std::string_view(name_string.data(), name_string.size()),
                    std::string(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override { head_done_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    // A view into the codec's buffer, not a copy. One slot is enough because a parser that is not
    // eager returns after one piece of body per put.
    body_ = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                 beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  Request& req_;
  int version_ = 11;
  bool have_host_ = false;
  bool head_done_ = false;
  std::string_view body_;
};

H1Codec::H1Codec() = default;
H1Codec::~H1Codec() = default;

// Returns room for n bytes behind the unparsed ones; Commit then says how many were filled. The
// bytes may move or be reallocated, so a body view from Next must be used up before this call.
char* H1Codec::InputSpace(size_t n) {
  if (begin_ == end_) begin_ = end_ = 0;
  if (cap_ - end_ < n) {
    size_t used = end_ - begin_;
    // With 4096 bytes of capacity, 500 unparsed at 3000 and n = 2000, the 500 move to the front.
    // With 2500 unparsed at 1000 and n = 4096 they do not fit, and the buffer grows to 8192.
    if (cap_ - used >= n && begin_ >= used) {
      // Room once the parsed bytes are dropped (and the move is cheap).
      memmove(buf_.get(), buf_.get() + begin_, used);
    } else {
      size_t cap = std::max({cap_ * 2, used + n, size_t{4096}});
      auto b = std::make_unique<char[]>(cap);
      if (used > 0) memcpy(b.get(), buf_.get() + begin_, used);
      buf_ = std::move(b);
      cap_ = cap;
    }
    begin_ = 0;
    end_ = used;
  }
  return buf_.get() + end_;
}

void H1Codec::Commit(size_t k) { end_ += std::min(k, cap_ - end_); }

void H1Codec::Feed(std::string_view bytes) {
  if (bytes.empty()) return;
  memcpy(InputSpace(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

// Just a mark: Next still parses what is buffered and looks at it once the parser wants more.
void H1Codec::InputEnded() { input_ended_ = true; }

// Final for the connection: later calls to Next return kClosed. The caller reads answer_ before
// such a call, since Next clears it.
H1Codec::Event H1Codec::Fail(Event e) {
  state_ = State::kOver;
  parser_.reset();
  return e;
}

H1Codec::Event H1Codec::Next() {
  body_ = {};
  answer_ = {};
  if (state_ == State::kOver) return Event::kClosed;
  if (state_ == State::kHead && !parser_) {
    // Done here and not at kEnd, because the last body view still points into the buffer then.
    // Bytes of a following request already read keep the buffer alive.
    if (begin_ == end_ && cap_ > kKeepBuffer) {
      buf_.reset();
      cap_ = begin_ = end_ = 0;
    }
    req_ = Request();
    parser_ = std::make_unique<Parser>(req_);
  }
  for (;;) {
    // Starting from need_more lets an empty buffer take the same path as a half-received head.
    beast::error_code ec = bhttp::error::need_more;
    size_t used = 0;
    if (begin_ < end_) {
      used = parser_->put(boost::asio::const_buffer(buf_.get() + begin_, end_ - begin_), ec);
      begin_ += used;
    }
    // The second condition catches a put that neither failed nor moved on, which would otherwise
    // loop forever.
    if (ec == bhttp::error::need_more || (!ec && used == 0 && !parser_->is_done())) {
      if (state_ == State::kBody && buffered() > kMaxHeaderBytes) {
        // A chunk's size line or the trailer is as long as a whole head
        // may be, and not done yet.
        error_ = bhttp::make_error_code(bhttp::error::header_limit).message();
        return Fail(Event::kBadBody);
      }
      if (!input_ended_) return Event::kNeedMore;
      // Input that ends inside a head gets no answer, just as when no request had begun; inside a
      // body the handler has to learn that it was cut short.
      return Fail(state_ == State::kBody ? Event::kTruncated : Event::kClosed);
    }
    if (ec) {
      if (state_ == State::kHead) {
        answer_ = ec == bhttp::error::header_limit ? kAnswer431 : kAnswer400;
        return Fail(Event::kAnswer);
      }
      // The request is already with its handler, so no canned answer fits; ReadBody passes this
      // text on as the read error.
      error_ = ec.message();
      return Fail(Event::kBadBody);
    }
    if (state_ == State::kHead) {
      if (!parser_->is_header_done()) continue;
      return Head();
    }
    // Taken before the parser goes. The last piece can arrive together with kEnd, so the caller
    // must append the body for that event too.
    body_ = parser_->TakeBody();
    if (parser_->is_done()) {
      state_ = State::kHead;
      parser_.reset();
      return Event::kEnd;
    }
    // A put that consumed just a chunk's size line has no bytes to hand over, so go round again.
    if (!body_.empty()) return Event::kBody;
  }
}

// Checks the finished head and settles how the body is framed. Content_length becomes the declared
// length, -1 for a chunked body, or 0 when neither is given, as a request's body cannot run until
// the close.
H1Codec::Event H1Codec::Head() {
  http11_ = parser_->version() >= 11;
  req_.proto = parser_->version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  if (http11_ && !parser_->have_host()) {
    answer_ = kAnswerNoHost;
    return Fail(Event::kAnswer);
  }
  if (!ParseTarget(req_)) {
    answer_ = kAnswer400;
    return Fail(Event::kAnswer);
  }
  if (parser_->content_length()) {
    // A length past what a signed 64-bit count holds is refused, not
    // taken as a negative (unknown) one.
    if (*parser_->content_length() > static_cast<uint64_t>(INT64_MAX)) {
      answer_ = kAnswer400;
      return Fail(Event::kAnswer);
    }
    req_.content_length = static_cast<int64_t>(*parser_->content_length());
  } else if (parser_->chunked()) {
    req_.content_length = -1;
  } else {
    req_.content_length = 0;
  }
  // Read before the parser may be reset below.
  keep_alive_ = parser_->keep_alive();
  expect_continue_ =
      http11_ && req_.content_length != 0 && HasToken(req_.header.Get("Expect"), "100-continue");
  // The parser is already done after the head when no body follows, as with a Content-Length of 0;
  // state_ then stays kHead.
  has_body_ = !parser_->is_done();
  if (has_body_) {
    state_ = State::kBody;
  } else {
    parser_.reset();  // the next request starts with the next call
  }
  return Event::kHead;
}

Request H1Codec::TakeRequest() { return std::move(req_); }

// ---------------------------------------------------------------------------
// Responses

bool HasToken(std::string_view v, std::string_view token) {
  size_t i = 0;
  while (i < v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view t = v.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    // Whole items are compared, without regard to case: "keep-alive, Close" contains "close",
    // "closed" does not. Equal sizes keep the comparison inside both views, which need no
    // terminator.
    if (t.size() == token.size() && strncasecmp(t.data(), token.data(), t.size()) == 0) return true;
    i = j + 1;
  }
  return false;
}

// Writes the head and decides how the client finds the body's end. With an unknown length,
// HTTP/1.1 gets chunks and HTTP/1.0 gets the close; H1Transport follows the returned framing.
H1Framing AppendResponseHead(const ResponseHead& h, bool http11, bool close, std::string& out) {
  H1Framing f;
  f.close = close;
  out.append(http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  std::string_view text = StatusText(h.status);
  if (text.empty()) {
    // A status without a known text, say 299, becomes "299 status code 299".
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
  if (HasToken(conn_header, "close")) f.close = true;
  bool has_te = !h.header.Get("Transfer-Encoding").empty();
  // A response to HEAD, or a status that allows no body, needs neither chunks nor a close even if
  // its length is unknown.
  bool body = h.body_allowed && !h.head_method;
  bool length_unknown = body && h.content_length < 0;
  if (length_unknown && !http11) f.close = true;  // the end of the body is the close
  if (f.close) {
    // Persistence is the default in HTTP/1.1 and closing in HTTP/1.0, so just the departure from
    // it is announced. A "close" set by the handler went out with the headers above.
    if (http11 && !HasToken(conn_header, "close")) out.append("Connection: close\r\n");
  } else if (!http11) {
    out.append("Connection: keep-alive\r\n");
  }
  if (length_unknown && http11) {
    f.chunked = true;
    if (!has_te) out.append("Transfer-Encoding: chunked\r\n");
  }
  out.append("\r\n");
  return f;
}

// The size is in hex: 65536 gives "10000". Zero would mark the end of the body, so Send calls this
// for non-empty data.
void AppendChunkSize(size_t n, std::string& out) {
  char buf[24];
  int len = snprintf(buf, sizeof buf, "%zx\r\n", n);
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace platform::http::internal
