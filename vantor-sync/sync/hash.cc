#include "vantor-sync/sync/hash.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <cstring>
#include <vector>

namespace vsync::sync {
namespace {

constexpr size_t kOutBuf = 256 * 1024;

class Sha256 : public Hasher {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() override { EVP_MD_CTX_free(ctx_); }
  void Update(const void* data, size_t n) override { EVP_DigestUpdate(ctx_, data, n); }
  std::string Final() override {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
      s += kHex[md[i] >> 4];
      s += kHex[md[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

class Xxh64 : public Hasher {
 public:
  Xxh64() : st_(XXH64_createState()) { XXH64_reset(st_, 0); }
  ~Xxh64() override { XXH64_freeState(st_); }
  void Update(const void* data, size_t n) override { XXH64_update(st_, data, n); }
  std::string Final() override {
    return std::to_string(static_cast<unsigned long long>(XXH64_digest(st_)));
  }

 private:
  XXH64_state_t* st_;
};

}  // namespace

Result<std::unique_ptr<Hasher>> NewHasher(std::string_view algorithm) {
  if (algorithm == "sha256") return std::unique_ptr<Hasher>(new Sha256());
  if (algorithm == "xxhash") return std::unique_ptr<Hasher>(new Xxh64());
  return Error::New("unsupported checksum algorithm " + std::string(algorithm));
}

Result<std::string> ZeroChecksum(std::string_view algorithm, int64_t length) {
  auto h = NewHasher(algorithm);
  if (!h.ok()) return h.error();
  std::vector<char> zeros(1 << 20, 0);
  for (int64_t left = length; left > 0;) {
    size_t k = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    (*h)->Update(zeros.data(), k);
    left -= static_cast<int64_t>(k);
  }
  return (*h)->Final();
}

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
