// Stream decoders for write bodies: gzip (RFC 1952, concatenated members,
// each trailer checked), zlib (RFC 1950, no preset dictionary, Adler-32
// checked) and raw deflate (RFC 1951). Their errors carry the texts clients
// see: "gzip: invalid header", "gzip: invalid checksum", "zlib: invalid
// header", "zlib: invalid dictionary", "zlib: invalid checksum",
// "flate: corrupt input before offset N", "unexpected EOF" and "EOF" (a gzip
// body with no byte at all).
//
// Two inflate engines decode the same streams with the same checks: ISA-L
// (the fast one, used by the writer) and zlib (the reference the differential
// fuzz target holds ISA-L to).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/http.h"

namespace writer::storage {

// A readable, closable byte stream: the shape of everything the write loop
// copies from. Read blocks until at least one byte, the end or an error; bytes
// returned together with an error are valid and come before it.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual platform::http::ReadResult Read(char* buf, size_t len) = 0;
  // Ends the stream's use of its source; later Reads fail. Idempotent.
  virtual void Close() {}
};

enum class Engine { kIsal, kZlib };
enum class Format { kGzip, kZlib, kDeflate };

// Returns a decoder of format over src (not owned; it must outlive the
// decoder's Close). gzip reads and checks the first member's header at once,
// zlib its two-byte header (and a dictionary id), so a bad or empty body fails
// here; raw deflate reads nothing before the first Read.
//
// With read_ahead, decoding runs on a task of its own that reads src and
// inflates up to a few MiB ahead of the reader, so that decompression overlaps
// whatever the reader does with the bytes; Close stops and joins that task.
platform::Result<std::unique_ptr<Stream>> NewDecoder(Format format, platform::http::Body* src,
                                                     Engine engine = Engine::kIsal,
                                                     bool read_ahead = true);

// Runs src on a task of its own, reading up to a few MiB ahead of the
// reader (blocks of 1 MiB); Close stops and joins that task, then closes src.
std::unique_ptr<Stream> NewReadAhead(std::unique_ptr<Stream> src);

// The flate error for corrupt input met after n bytes of the deflate data.
platform::Error CorruptInputError(int64_t n);
// io.ErrUnexpectedEOF's and io.EOF's texts.
platform::Error UnexpectedEOF();

}  // namespace writer::storage
