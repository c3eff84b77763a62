// Serving seekable content: conditional requests (RFC 7232), byte ranges
// (RFC 7233) and content sniffing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace platform::http {

// Content with a read position.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Reads up to len bytes at the position and moves past them; at the end
  // n == 0 and eof is set.
  virtual ReadResult Read(char* buf, size_t len) = 0;
  // Moves the position as lseek(2) does (whence SEEK_SET, SEEK_CUR or
  // SEEK_END) and returns the new one.
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
};

// A ReadSeeker over an open file descriptor, which it borrows: read(2) and
// lseek(2), so a block device's size is found by seeking to its end.
class FdReadSeeker final : public ReadSeeker {
 public:
  explicit FdReadSeeker(int fd) : fd_(fd) {}
  ReadResult Read(char* buf, size_t len) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  int fd_;
};

// Bytes read from the content per step of the copy. Over HTTP/1.1 a step's
// bytes are encrypted and sent straight from its buffer: small enough to be
// still in the core's cache by then (256 KiB steps went through memory
// several times, about a tenth slower). HTTP/2 copies each step into the
// stream's buffer, and the handler waits for room once per step: larger
// steps, fewer of those waits (a third of the context switches).
inline constexpr size_t kServeCopyBuffer = 64 * 1024;
inline constexpr size_t kServeCopyBufferH2 = 256 * 1024;

// Serves content, which has no modification time and no ETag, as the
// response to r:
//  - preconditions: If-Match passes only with "*" or an ETag strongly equal
//    to a response Etag header (else 412, empty body); If-None-Match with
//    "*" or a weakly equal ETag gives 304 for GET and HEAD (412 otherwise);
//    the date conditions have no effect; an If-Range never matches without
//    an ETag, so it cancels Range;
//  - Content-Type, when the header is absent: by the extension of name
//    (TypeByExtension), else sniffed from the first 512 bytes, after which
//    the content is rewound (failure: 500 "seeker can't seek");
//  - the size by seeking to the end and back (failure: 500 "seeker can't
//    seek");
//  - Range: 416 "invalid range", or 416 "invalid range: failed to overlap"
//    with "Content-Range: bytes */<size>" (but a size of 0 ignores that
//    case); ranges adding up past the size are ignored; one range is a 206
//    with Content-Range; several a 206 multipart/byteranges document with
//    a random 60-hex-digit boundary, streamed;
//  - Accept-Ranges "bytes", and Content-Length unless a Content-Encoding
//    header is set;
//  - HEAD sends the same headers and no body.
// The body is copied through a kServeCopyBuffer buffer (kServeCopyBufferH2
// for an HTTP/2 request); a failed read or a failed write (the client went
// away) ends the copy.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, ReadSeeker& content);

// The media type of a file name extension (".html") from the built-in
// table; "" when it has none. The system's MIME database is not consulted.
std::string TypeByExtension(std::string_view ext);

// The extension of the last element of a slash-separated name: from its
// last '.', or "".
std::string_view Ext(std::string_view name);

// The multipart boundary ServeContent uses: 30 random bytes in lowercase hex.
std::string RandomBoundary();

}  // namespace platform::http
