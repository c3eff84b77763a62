#include "vantor-sync/sync/hash.h"

#include <isa-l.h>

#include <cstring>
#include <vector>

namespace vsync::sync {
namespace {

constexpr size_t kOutBuf = 256 * 1024;

}  // namespace

void GzipDecoder::StateFree::operator()(inflate_state* s) const { delete s; }

GzipDecoder::GzipDecoder() : st_(new inflate_state), buf_(new char[kOutBuf]) { reset(); }

GzipDecoder::~GzipDecoder() = default;

void GzipDecoder::reset() {
  isal_inflate_init(st_.get());
  // The member's header, its CRC-32 and its length are read and checked by
  // the inflater itself.
  st_->crc_flag = ISAL_GZIP;
}

Error GzipDecoder::feed(const char* data, size_t n, void (*out)(void*, const char*, size_t),
                        void* ctx) {
  inflate_state* st = st_.get();
  st->next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  st->avail_in = static_cast<uint32_t>(n);
  for (;;) {
    if (st->avail_in > 0 && !mid_member_) {
      if (ended_) {
        // Another member must begin with the gzip magic; anything else
        // after a complete stream is damage.
        if (st->next_in[0] != 0x1f) return Error::New("gzip: data after the end of the stream");
        uint8_t* in = st->next_in;
        uint32_t avail = st->avail_in;
        reset();
        st->next_in = in;
        st->avail_in = avail;
      }
      mid_member_ = true;
    }
    if (!mid_member_) return {};
    const uint32_t in_before = st->avail_in;
    st->next_out = reinterpret_cast<uint8_t*>(buf_.get());
    st->avail_out = static_cast<uint32_t>(kOutBuf);
    const int rc = isal_inflate(st);
    const size_t produced = kOutBuf - st->avail_out;
    if (produced) out(ctx, buf_.get(), produced);
    if (rc == ISAL_INCORRECT_CHECKSUM) return Error::New("gzip: invalid checksum");
    if (rc < 0) return Error::New("gzip: invalid stream");
    if (st->block_state == ISAL_BLOCK_FINISH) {
      ended_ = true;
      mid_member_ = false;
      continue;
    }
    // All input taken and the output not full: nothing is pending.
    if (st->avail_in == 0 && produced < kOutBuf) return {};
    if (produced == 0 && st->avail_in == in_before)
      return Error::New("gzip: stream makes no progress");
  }
}

}  // namespace vsync::sync
