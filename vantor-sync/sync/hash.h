// A streaming gzip decoder (ISA-L's inflate) that feeds a hash as bytes come in. The chunk
// checksums themselves (hashing, their text form, comparing) are the shared
// ones of vantor-replicator/crypt/hash.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "vantor-replicator/crypt/hash.h"

struct inflate_state;

namespace vsync::sync {

using platform::Error;
using platform::Result;

using replicator::crypt::Hasher;

// A gzip stream decoder (several members in a row allowed, as a gzip
// reader takes them) whose output goes to a sink as it is produced.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes n more input bytes; sink(data, len) gets the output. Fails on
  // a damaged stream or on data after a complete stream's end that is not
  // another gzip member.
  template <typename Sink>
  Error Feed(const char* data, size_t n, Sink&& sink) {
    return feed(
        data, n, [](void* ctx, const char* p, size_t len) { (*static_cast<Sink*>(ctx))(p, len); },
        &sink);
  }
  // True when the input ended at the end of a complete member.
  bool Complete() const { return ended_ && !mid_member_; }

 private:
  Error feed(const char* data, size_t n, void (*out)(void*, const char*, size_t), void* ctx);
  struct StateFree {
    void operator()(inflate_state* s) const;
  };
  // Starts the next member.
  void reset();
  std::unique_ptr<inflate_state, StateFree> st_;
  bool ended_ = false;       // at least one member finished
  bool mid_member_ = false;  // inside a member
  std::unique_ptr<char[]> buf_;
};

}  // namespace vsync::sync
