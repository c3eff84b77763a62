#include "vantor-sync/sync/hash.h"

#include <cstring>
#include <vector>

namespace vsync::sync {
namespace {

constexpr size_t kOutBuf = 256 * 1024;

}  // namespace

GzipDecoder::GzipDecoder() : buf_(new char[kOutBuf]) { inflateInit2(&zs_, 16 + MAX_WBITS); }

GzipDecoder::~GzipDecoder() { inflateEnd(&zs_); }

Error GzipDecoder::feed(const char* data, size_t n, void (*out)(void*, const char*, size_t),
                        void* ctx) {
  zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  zs_.avail_in = static_cast<uInt>(n);
  for (;;) {
    if (zs_.avail_in > 0 && !mid_member_) {
      if (ended_) {
        // Another member must begin with the gzip magic; anything else
        // after a complete stream is damage.
        if (zs_.next_in[0] != 0x1f) return Error::New("gzip: data after the end of the stream");
        inflateReset(&zs_);
      }
      mid_member_ = true;
    }
    if (!mid_member_) return {};
    uInt in_before = zs_.avail_in;
    zs_.next_out = reinterpret_cast<Bytef*>(buf_.get());
    zs_.avail_out = kOutBuf;
    int rc = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = kOutBuf - zs_.avail_out;
    if (produced) out(ctx, buf_.get(), produced);
    if (rc == Z_STREAM_END) {
      ended_ = true;
      mid_member_ = false;
      continue;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return Error::New(std::string("gzip: ") + (zs_.msg ? zs_.msg : "invalid stream"));
    }
    // All input taken and the output not full: nothing is pending.
    if (zs_.avail_in == 0 && produced < kOutBuf) return {};
    if (produced == 0 && zs_.avail_in == in_before)
      return Error::New("gzip: stream makes no progress");
  }
}

}  // namespace vsync::sync
