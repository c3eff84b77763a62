#include "vantor-writer/storage/inflate.h"

#include <isa-l.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/sync/chan.h"

namespace writer::storage {

using platform::Error;
using platform::http::Body;
using platform::http::ReadResult;

Error CorruptInputError(int64_t n) {
  return Error::New(
      platform::Sprintf("flate: corrupt input before offset %lld", static_cast<long long>(n)));
}
Error UnexpectedEOF() { return Error::New("unexpected EOF"); }

namespace {

Error EOFError() { return Error::New("EOF"); }
Error GzipHeaderError() { return Error::New("gzip: invalid header"); }
Error GzipChecksumError() { return Error::New("gzip: invalid checksum"); }
Error ZlibHeaderError() { return Error::New("zlib: invalid header"); }
Error ZlibDictionaryError() { return Error::New("zlib: invalid dictionary"); }
Error ZlibChecksumError() { return Error::New("zlib: invalid checksum"); }

constexpr size_t kInputSize = 256 * 1024;

// The compressed bytes read from the body, with the body's end or error kept
// until every byte before it has been used.
class Input {
 public:
  explicit Input(Body* body) : body_(body), buf_(kInputSize) {}

  const uint8_t* data() const { return buf_.data() + pos_; }
  size_t avail() const { return end_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  // The end of the body has been seen (every byte may not be used yet).
  bool ended() const { return eof_ || !err_.ok(); }
  const Error& err() const { return err_; }

  // Reads more of the body behind the unread bytes. False when the body has
  // ended or failed and nothing was added.
  bool More() {
    if (ended()) return false;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    if (end_ == buf_.size()) buf_.resize(buf_.size() * 2);
    for (;;) {
      ReadResult r = body_->Read(reinterpret_cast<char*>(buf_.data() + end_), buf_.size() - end_);
      end_ += r.n;
      if (r.err) {
        err_ = r.err;
      } else if (r.eof) {
        eof_ = true;
      }
      if (r.n > 0) return true;
      if (ended()) return false;
    }
  }

  // io.ReadFull: exactly n bytes into out. EOF when the body ended before any
  // byte, "unexpected EOF" when it ended inside, the body's error when it
  // failed.
  Error ReadFull(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (avail() == 0 && !More()) {
        if (!err_.ok()) return err_;
        return got == 0 ? EOFError() : UnexpectedEOF();
      }
      size_t k = std::min(n - got, avail());
      std::memcpy(out + got, data(), k);
      Consume(k);
      got += k;
    }
    return {};
  }

 private:
  Body* body_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

// io.EOF is unexpected inside a header.
Error NoEOF(Error e) {
  if (!e.ok() && e.message() == "EOF") return UnexpectedEOF();
  return e;
}

// Reads one gzip member header, with the checks and texts of Go's gzip
// reader: magic and method, FEXTRA, FNAME and FCOMMENT (at most 511 bytes
// each), FHCRC. Returns EOF when the input ended before the first byte.
Error ReadGzipHeader(Input& in) {
  uint8_t h[10];
  if (Error e = in.ReadFull(h, 10)) return e;
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8) return GzipHeaderError();
  const uint8_t flg = h[3];
  uLong digest = crc32(0, h, 10);
  if (flg & 0x04) {  // FEXTRA
    uint8_t l[2];
    if (Error e = in.ReadFull(l, 2)) return NoEOF(e);
    digest = crc32(digest, l, 2);
    std::vector<uint8_t> extra(l[0] | (l[1] << 8));
    if (!extra.empty()) {
      if (Error e = in.ReadFull(extra.data(), extra.size())) return NoEOF(e);
      digest = crc32(digest, extra.data(), extra.size());
    }
  }
  for (uint8_t bit : {uint8_t{0x08}, uint8_t{0x10}}) {  // FNAME, FCOMMENT
    if (!(flg & bit)) continue;
    for (int i = 0;; ++i) {
      if (i >= 512) return GzipHeaderError();
      uint8_t c;
      if (Error e = in.ReadFull(&c, 1)) return NoEOF(e);
      digest = crc32(digest, &c, 1);
      if (c == 0) break;
    }
  }
  if (flg & 0x02) {  // FHCRC
    uint8_t c[2];
    if (Error e = in.ReadFull(c, 2)) return NoEOF(e);
    if (static_cast<uLong>(c[0] | (c[1] << 8)) != (digest & 0xffff)) return GzipHeaderError();
  }
  return {};
}

// The zlib header of Go's zlib reader: CM 8, CINFO at most 7, the check
// bits; a preset dictionary is accepted only when its id is that of the
// empty dictionary (Adler-32 of nothing, 1), since none is supplied.
Error ReadZlibHeader(Input& in) {
  uint8_t h[2];
  if (Error e = in.ReadFull(h, 2)) return NoEOF(e);
  const unsigned v = (unsigned{h[0]} << 8) | h[1];
  if ((h[0] & 0x0f) != 8 || (h[0] >> 4) > 7 || v % 31 != 0) return ZlibHeaderError();
  if (h[1] & 0x20) {
    uint8_t d[4];
    if (Error e = in.ReadFull(d, 4)) return NoEOF(e);
    uint32_t id = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
    if (id != 1) return ZlibDictionaryError();
  }
  return {};
}

// One deflate stream and the trailer behind it (none for raw deflate, the
// 8-byte CRC-32 and ISIZE for gzip, the 4-byte Adler-32 for zlib).
class Inflater {
 public:
  enum Status { kProgress, kNeedInput, kEnd, kError };
  struct Step {
    size_t in_used = 0;
    size_t out_made = 0;
    Status status = kProgress;
    Error err;
  };
  virtual ~Inflater() = default;
  // Starts a new stream (the next gzip member).
  virtual void Reset() = 0;
  // Inflates from in into out. kNeedInput: no progress is possible without
  // more input; kEnd: the stream and its trailer are complete and checked.
  virtual Step Run(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) = 0;
};

Error ChecksumError(Format f) {
  return f == Format::kGzip ? GzipChecksumError() : ZlibChecksumError();
}

class IsalInflater : public Inflater {
 public:
  explicit IsalInflater(Format f) : format_(f), st_(std::make_unique<inflate_state>()) { Reset(); }

  void Reset() override {
    isal_inflate_init(st_.get());
    switch (format_) {
      case Format::kGzip:
        st_->crc_flag = ISAL_GZIP_NO_HDR_VER;
        break;
      case Format::kZlib:
        st_->crc_flag = ISAL_ZLIB_NO_HDR_VER;
        break;
      case Format::kDeflate:
        st_->crc_flag = ISAL_DEFLATE;
        break;
    }
    consumed_ = 0;
  }

  Step Run(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) override {
    Step s;
    st_->next_in = const_cast<uint8_t*>(in);
    st_->avail_in = static_cast<uint32_t>(std::min<size_t>(in_len, UINT32_MAX));
    st_->next_out = out;
    st_->avail_out = static_cast<uint32_t>(std::min<size_t>(out_len, UINT32_MAX));
    const uint32_t avail_in0 = st_->avail_in, avail_out0 = st_->avail_out;
    int ret = isal_inflate(st_.get());
    s.in_used = avail_in0 - st_->avail_in;
    s.out_made = avail_out0 - st_->avail_out;
    consumed_ += s.in_used;
    if (ret == ISAL_INCORRECT_CHECKSUM) {
      s.status = kError;
      s.err = ChecksumError(format_);
    } else if (ret < 0) {
      s.status = kError;
      s.err = CorruptInputError(consumed_);
    } else if (st_->block_state == ISAL_BLOCK_FINISH) {
      s.status = kEnd;
    } else if (s.in_used == 0 && s.out_made == 0) {
      s.status = kNeedInput;
    }
    return s;
  }

 private:
  Format format_;
  std::unique_ptr<inflate_state> st_;
  int64_t consumed_ = 0;
};

class ZlibInflater : public Inflater {
 public:
  explicit ZlibInflater(Format f) : format_(f) {
    std::memset(&z_, 0, sizeof z_);
    inflateInit2(&z_, -15);
    Reset();
  }
  ~ZlibInflater() override { inflateEnd(&z_); }

  void Reset() override {
    inflateReset(&z_);
    in_trailer_ = false;
    trailer_len_ = 0;
    crc_ = crc32(0, nullptr, 0);
    adler_ = adler32(0, nullptr, 0);
    size_ = 0;
  }

  Step Run(const uint8_t* in, size_t in_len, uint8_t* out, size_t out_len) override {
    Step s;
    if (!in_trailer_) {
      z_.next_in = const_cast<uint8_t*>(in);
      z_.avail_in = static_cast<uInt>(std::min<size_t>(in_len, UINT32_MAX));
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(std::min<size_t>(out_len, UINT32_MAX));
      const uInt ai = z_.avail_in, ao = z_.avail_out;
      int ret = inflate(&z_, Z_NO_FLUSH);
      s.in_used = ai - z_.avail_in;
      s.out_made = ao - z_.avail_out;
      if (format_ == Format::kGzip) crc_ = crc32(crc_, out, static_cast<uInt>(s.out_made));
      if (format_ == Format::kZlib) adler_ = adler32(adler_, out, static_cast<uInt>(s.out_made));
      size_ += s.out_made;
      if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT || ret == Z_MEM_ERROR ||
          ret == Z_STREAM_ERROR) {
        s.status = kError;
        s.err = CorruptInputError(static_cast<int64_t>(z_.total_in));
        return s;
      }
      if (ret != Z_STREAM_END) {
        if (s.in_used == 0 && s.out_made == 0) s.status = kNeedInput;
        return s;
      }
      in_trailer_ = true;
      in += s.in_used;
      in_len -= s.in_used;
    }
    const size_t want = format_ == Format::kGzip ? 8 : format_ == Format::kZlib ? 4 : 0;
    size_t k = std::min(want - trailer_len_, in_len);
    std::memcpy(trailer_ + trailer_len_, in, k);
    trailer_len_ += k;
    s.in_used += k;
    if (trailer_len_ < want) {
      if (s.in_used == 0 && s.out_made == 0) s.status = kNeedInput;
      return s;
    }
    const uint8_t* t = trailer_;
    bool good = true;
    if (format_ == Format::kGzip) {
      uint32_t crc = t[0] | (t[1] << 8) | (t[2] << 16) | (uint32_t{t[3]} << 24);
      uint32_t isize = t[4] | (t[5] << 8) | (t[6] << 16) | (uint32_t{t[7]} << 24);
      good = crc == crc_ && isize == static_cast<uint32_t>(size_);
    } else if (format_ == Format::kZlib) {
      uint32_t a = (uint32_t{t[0]} << 24) | (t[1] << 16) | (t[2] << 8) | t[3];
      good = a == adler_;
    }
    if (!good) {
      s.status = kError;
      s.err = ChecksumError(format_);
    } else {
      s.status = kEnd;
    }
    return s;
  }

 private:
  Format format_;
  z_stream z_;
  bool in_trailer_ = false;
  uint8_t trailer_[8];
  size_t trailer_len_ = 0;
  uLong crc_ = 0, adler_ = 0;
  uint64_t size_ = 0;
};

// Decodes on the caller's task.
class Decoder : public Stream {
 public:
  Decoder(Format f, Body* src, Engine engine) : format_(f), in_(src) {
    if (engine == Engine::kIsal) {
      inflater_ = std::make_unique<IsalInflater>(f);
    } else {
      inflater_ = std::make_unique<ZlibInflater>(f);
    }
  }

  Error Start() {
    switch (format_) {
      case Format::kGzip:
        return ReadGzipHeader(in_);
      case Format::kZlib:
        return ReadZlibHeader(in_);
      case Format::kDeflate:
        return {};
    }
    return {};
  }

  ReadResult Read(char* buf, size_t len) override {
    if (closed_) return {0, false, Error::New("read of a closed decoder")};
    if (!err_.ok()) return {0, false, err_};
    if (done_) return {0, true, {}};
    auto* out = reinterpret_cast<uint8_t*>(buf);
    size_t n = 0;
    while (n < len) {
      Inflater::Step s = inflater_->Run(in_.data(), in_.avail(), out + n, len - n);
      in_.Consume(s.in_used);
      n += s.out_made;
      if (s.status == Inflater::kError) return Fail(n, s.err);
      if (s.status == Inflater::kEnd) {
        if (format_ != Format::kGzip) {
          done_ = true;
          return {n, true, {}};
        }
        Error e = ReadGzipHeader(in_);
        if (!e.ok() && e.message() == "EOF" && in_.err().ok()) {
          done_ = true;
          return {n, true, {}};
        }
        if (e) return Fail(n, e);
        inflater_->Reset();
        continue;
      }
      if (s.status == Inflater::kNeedInput) {
        if (n > 0) break;  // hand over what there is before waiting for the body
        if (!in_.More()) return Fail(n, in_.err().ok() ? UnexpectedEOF() : in_.err());
      }
    }
    return {n, false, {}};
  }

  void Close() override { closed_ = true; }

 private:
  ReadResult Fail(size_t n, Error e) {
    err_ = e;
    return {n, false, std::move(e)};
  }

  Format format_;
  Input in_;
  std::unique_ptr<Inflater> inflater_;
  bool done_ = false;
  bool closed_ = false;
  Error err_;
};

// Runs a stream on a task of its own, a few blocks ahead of the reader.
class ReadAhead : public Stream {
 public:
  static constexpr size_t kBlockSize = 1 << 20;
  static constexpr size_t kBlocks = 3;

  explicit ReadAhead(std::unique_ptr<Stream> inner)
      : inner_(std::move(inner)), full_(kBlocks - 1), free_(kBlocks) {}
  ~ReadAhead() override { Close(); }

  ReadResult Read(char* buf, size_t len) override {
    if (closed_) return {0, false, Error::New("read of a closed decoder")};
    if (!task_.joinable() && !finished_) Begin();
    while (!cur_ || cur_->pos == cur_->n) {
      if (cur_) {
        if (!cur_->err.ok()) return {0, false, cur_->err};
        if (cur_->eof) return {0, true, {}};
        free_.Send(std::move(*cur_));
        cur_.reset();
      }
      cur_ = full_.Recv();
      if (!cur_) return {0, false, Error::New("decoder stopped")};
    }
    size_t k = std::min(len, cur_->n - cur_->pos);
    std::memcpy(buf, cur_->data.get() + cur_->pos, k);
    cur_->pos += k;
    ReadResult r{k, false, {}};
    if (cur_->pos == cur_->n) {  // hand the end or the error over with the last bytes
      r.eof = cur_->eof;
      r.err = cur_->err;
    }
    return r;
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    full_.Close();
    free_.Close();
    if (task_.joinable()) task_.join();
    inner_->Close();
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t n = 0, pos = 0;
    bool eof = false;
    Error err;
  };

  void Begin() {
    for (size_t i = 0; i < kBlocks; ++i) {
      Block b;
      b.data.reset(new char[kBlockSize]);
      free_.Send(std::move(b));
    }
    task_ = std::thread([this] { Produce(); });
  }

  void Produce() {
    for (;;) {
      std::optional<Block> b = free_.Recv();
      if (!b) return;
      b->n = b->pos = 0;
      // Fill at least half a block unless the stream ends or fails first.
      while (b->n < kBlockSize / 2) {
        ReadResult r = inner_->Read(b->data.get() + b->n, kBlockSize - b->n);
        b->n += r.n;
        b->eof = r.eof;
        b->err = r.err;
        if (r.eof || !r.err.ok()) break;
      }
      const bool last = b->eof || !b->err.ok();
      if (!full_.Send(std::move(*b)) || last) return;
    }
  }

  std::unique_ptr<Stream> inner_;
  platform::sync::Chan<Block> full_;  // decoded blocks in order
  platform::sync::Chan<Block> free_;  // empty blocks to decode into
  std::optional<Block> cur_;          // the block being read; reader's only
  std::thread task_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<Stream> NewReadAhead(std::unique_ptr<Stream> src) {
  return std::make_unique<ReadAhead>(std::move(src));
}

platform::Result<std::unique_ptr<Stream>> NewDecoder(Format format, Body* src, Engine engine,
                                                     bool read_ahead) {
  auto d = std::make_unique<Decoder>(format, src, engine);
  if (Error e = d->Start()) return e;
  if (!read_ahead) return std::unique_ptr<Stream>(std::move(d));
  return std::unique_ptr<Stream>(std::make_unique<ReadAhead>(std::move(d)));
}

}  // namespace writer::storage
