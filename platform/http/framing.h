// The framing of a handler's output shared by both protocols: the head the
// server decides on, and the writer handlers see.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace platform::http::internal {

// Go's http.TimeFormat of now: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate();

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

}  // namespace platform::http::internal
