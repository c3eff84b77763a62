// Test helpers for the storage package: an in-memory request body,
// compressed streams made with zlib, and the two checksums a write may carry
// in the writer's own text forms.
#pragma once

#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "platform/http/http.h"

namespace writer::storage::testing {

// A body that hands out data in pieces of at most chunk bytes, then the end
// (or fail_with as an error after the data).
class StringBody : public platform::http::Body {
 public:
  explicit StringBody(std::string data, size_t chunk = 1 << 30)
      : data_(std::move(data)), chunk_(chunk) {}
  platform::http::ReadResult Read(char* buf, size_t len) override {
    ++reads_;
    size_t k = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    platform::http::ReadResult r{k, false, {}};
    if (pos_ == data_.size()) {
      if (!fail_with.empty()) {
        r.err = platform::Error::New(fail_with);
      } else {
        r.eof = true;
      }
    }
    return r;
  }
  void SetReadTimeout(std::chrono::milliseconds d) override { timeout = d; }
  int reads() const { return reads_; }

  std::string fail_with;
  std::chrono::milliseconds timeout{0};

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
  std::atomic<int> reads_{0};
};

// windowBits: 15 + 16 gzip, 15 zlib, -15 raw deflate.
inline std::string Compress(const std::string& in, int window_bits, int level = 6) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline std::string Gzip(const std::string& in) { return Compress(in, 15 + 16); }
inline std::string Zlib(const std::string& in) { return Compress(in, 15); }
inline std::string Deflate(const std::string& in) { return Compress(in, -15); }

// Mixed data: runs of text-like bytes and random bytes, so it compresses
// partly.
inline std::string MixedData(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n);
  while (s.size() < n) {
    size_t run = 1 + rng() % 4096;
    bool random = rng() % 3 == 0;
    for (size_t i = 0; i < run && s.size() < n; ++i) {
      s.push_back(random ? static_cast<char>(rng()) : "the quick brown fox "[rng() % 20]);
    }
  }
  return s;
}

// SHA-256 of s as 64 lower-case hex digits.
inline std::string Sha256Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}
// XXH64 (seed 0) of s as an unsigned decimal number.
inline std::string Xxh64(std::string_view s) {
  return std::to_string(static_cast<unsigned long long>(XXH64(s.data(), s.size(), 0)));
}

}  // namespace writer::storage::testing
