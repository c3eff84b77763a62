// A gzip stream writer that deflates on several cores.
//
// The input is cut into blocks (kDeflateBlock bytes unless the options say
// otherwise). Each block is deflated at the given level, by zlib or by
// ISA-L's igzip, on the shared deflate pool, primed with the 32 KiB
// of input before it as the dictionary so the ratio stays that of a single
// stream; every block but the last ends with a sync flush, the last with
// the final block, and the pieces are joined in order into one gzip member
// whose CRC-32 is combined from the blocks'. The header is the fixed
// 1f 8b 08 00 00000000 00 ff (no name, no time, unknown OS).
//
// A stream shorter than one block is deflated on the caller's thread. At
// most kDeflateInFlight blocks of one stream are queued or being deflated,
// or more while the blocks of every stream together leave threads of the
// pool idle (up to the pool's threads plus two, kDeflateInFlightMax at
// most): a stream alone keeps every thread busy, and streams that share
// the pool hold no more than kDeflateInFlight each. Write waits for the
// oldest when that many are out, so a stream's memory stays bounded and
// the pool is shared fairly between streams.
//
// A GzipStreamWriter is used by one thread at a time. Compressed bytes go to
// the sink on the thread calling Write, Flush or Close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http {

inline constexpr size_t kDeflateBlock = 128 * 1024;
inline constexpr size_t kDeflateDict = 32 * 1024;
inline constexpr size_t kDeflateInFlight = 8;
inline constexpr size_t kDeflateInFlightMax = 32;

enum class DeflateEngine {
  kZlib,  // levels 1 to 9
  kIsal,  // ISA-L's igzip, levels 0 to 3: several times faster, larger output
};

struct GzipStreamOptions {
  DeflateEngine engine = DeflateEngine::kZlib;
  int level = 6;
  size_t block = kDeflateBlock;
};

class GzipStreamWriter {
 public:
  // The sink receives compressed bytes in order; an error it returns ends
  // the stream (every later call returns that error).
  using Sink = std::function<platform::Error(std::string_view)>;

  explicit GzipStreamWriter(Sink sink, int level = 6);
  GzipStreamWriter(Sink sink, GzipStreamOptions options);
  // Abandons an unfinished stream: blocks still on the pool finish there and
  // are dropped.
  ~GzipStreamWriter();
  GzipStreamWriter(const GzipStreamWriter&) = delete;
  GzipStreamWriter& operator=(const GzipStreamWriter&) = delete;

  platform::Error Write(std::string_view data);
  // Deflates what is buffered with a sync flush and hands everything
  // produced so far to the sink.
  platform::Error Flush();
  // Ends the stream: the last block, then the CRC-32 and length trailer.
  platform::Error Close();

  struct Block;

 private:
  platform::Error Emit(std::string_view bytes);
  platform::Error Submit(bool last, bool inline_run);
  platform::Error Retire();  // waits for the oldest block and emits it

  Sink sink_;
  GzipStreamOptions opt_;
  platform::Error err_;
  bool header_sent_ = false;
  bool closed_ = false;
  std::string pending_;  // input not yet handed to a block
  std::string history_;  // the last kDeflateDict bytes of input before pending_
  std::deque<std::shared_ptr<Block>> in_flight_;
  uint32_t crc_ = 0;
  uint64_t total_in_ = 0;
};

// The blocks of every stream out on the deflate pool now: posted and not
// yet taken back by their stream (or dropped with it).
size_t DeflateBlocksOut();

// Compresses data into one gzip member with GzipStreamWriter.
std::string GzipCompress(std::string_view data, int level = 6);
std::string GzipCompress(std::string_view data, GzipStreamOptions options);

// The size of data deflated whole (raw, no gzip framing) by ISA-L at
// level 1, on the caller's thread: a cheap measure of how well data
// compresses.
size_t IsalDeflatedSize(std::string_view data);

}  // namespace platform::http
