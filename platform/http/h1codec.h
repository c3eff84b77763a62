// The server's side of HTTP/1.1 on bytes in memory: request bytes go in and
// come out as one event at a time (a head, body bytes, the end of a body, a
// bad request's answer); the heads and chunk framing of responses come out
// as bytes. No socket, no timer and no thread: the connection reads into
// InputSpace(), commits what arrived and writes what the codec produced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/framing.h"
#include "platform/http/http.h"

namespace platform::http::internal {

class H1Codec {
 public:
  enum class Event {
    kNeedMore,  // every byte fed so far is used: feed more, or InputEnded()
    kHead,      // a request head: TakeRequest() and the head's accessors
    kBody,      // body bytes: body(); more follow
    kEnd,       // the body ended with the bytes of body() (maybe none); the next request may follow
    kAnswer,    // a bad request: send answer() and close the connection
    kClosed,    // no request (any more): close without an answer
    kTruncated,  // the input ended inside a body
    kBadBody,    // the body's chunk framing is broken: error()
  };

  H1Codec();
  ~H1Codec();
  H1Codec(const H1Codec&) = delete;
  H1Codec& operator=(const H1Codec&) = delete;

  // Input. InputSpace returns room for exactly n bytes at the end of the
  // buffer; Commit(k) then adds the first k of them (k <= n). Feed copies.
  char* InputSpace(size_t n);
  void Commit(size_t k);
  void Feed(std::string_view bytes);
  // The peer sends no more (it closed, cleanly or not, or the read failed).
  void InputEnded();
  // Bytes fed and not parsed yet.
  size_t buffered() const { return end_ - begin_; }

  // Parses what was fed, up to the next event. Heads are limited to
  // kMaxHeaderBytes (431 above), and so are a chunked body's size lines and
  // trailer (kBadBody above); a head without Host on HTTP/1.1, a target
  // that does not parse, or bytes that are not HTTP/1.x get a 400. A request
  // without a body (no Content-Length, or 0, and not chunked) has no kEnd:
  // its kHead is followed by the next request's events. Once kAnswer,
  // kClosed, kTruncated or kBadBody has come, only kClosed follows.
  Event Next();

  // After kHead, until the next Next(): the request with method, target
  // (and its parsed fields), proto, host, headers and content_length (-1
  // when chunked); remote_addr and body are the connection's to set.
  Request TakeRequest();
  bool http11() const { return http11_; }
  // The request allows another on the connection (HTTP/1.1 without
  // "Connection: close", HTTP/1.0 with "Connection: keep-alive").
  bool keep_alive() const { return keep_alive_; }
  // "Expect: 100-continue" on an HTTP/1.1 request that has a body.
  bool expect_continue() const { return expect_continue_; }
  // The request has a body (which may still be empty when chunked).
  bool has_body() const { return has_body_; }

  // After kBody and kEnd: the bytes, valid until the next call that feeds or
  // parses.
  std::string_view body() const { return body_; }
  // After kAnswer: the whole answer, status line to body.
  std::string_view answer() const { return answer_; }
  // After kBadBody: what is wrong ("bad chunk", "header limit exceeded").
  const std::string& error() const { return error_; }

 private:
  class Parser;
  enum class State { kHead, kBody, kOver };
  Event Head();
  Event Fail(Event e);

  std::unique_ptr<Parser> parser_;  // of the request being parsed, or null
  Request req_;
  State state_ = State::kHead;
  bool input_ended_ = false;
  bool http11_ = true;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  bool has_body_ = false;
  std::string_view body_;
  std::string_view answer_;
  std::string error_;

  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;  // the first byte not parsed yet
  size_t end_ = 0;    // the end of the bytes fed
};

// Responses.

// How a response's body goes out, as its head decided.
struct H1Framing {
  bool chunked = false;  // each piece of the body in a chunk; a last chunk at the end
  bool close = false;    // the connection closes after this response
};

// Appends the status line and headers of h for a request of HTTP/1.1 (or
// HTTP/1.0 when !http11). close: the connection already closes after this
// response; the result also closes when the handler's Connection header
// says "close", or when only the close can end a body of unknown length.
// Headers with invalid names are left out; CR and LF in values become
// spaces.
H1Framing AppendResponseHead(const ResponseHead& h, bool http11, bool close, std::string& out);
// The size line of a chunk of n bytes ("1a2b\r\n"); kChunkEnd follows the
// chunk's bytes and kLastChunk ends the body.
void AppendChunkSize(size_t n, std::string& out);
inline constexpr std::string_view kChunkEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The interim answer to "Expect: 100-continue".
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// True when the comma-separated list v holds token (case-insensitive).
bool HasToken(std::string_view v, std::string_view token);

}  // namespace platform::http::internal
