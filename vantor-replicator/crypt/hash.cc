/*
 * Turns bytes into text checksums with OpenSSL's SHA-256 or XXH64. NewHash picks a factory by
 * name, and the factory hands over a hasher only once its library state is initialised, so Write
 * and Checksum can use that state unchecked. ChecksumOf and ZeroChecksum both run a fresh hasher
 * through writeAll, and ZeroChecksum also keeps its results in a process-wide map guarded by a
 * mutex. IsChecksumText accepts just the spellings the hashers produce, which lets callers compare
 * digests as plain strings.
 */
#include "vantor-replicator/crypt/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/parse.h"

namespace replicator::crypt {
namespace {

platform::Error writeError(const std::string& cause) {
  return platform::Error::New("error writing to hash function: " + cause);
}

// Takes the oldest entry of this thread's OpenSSL error queue as the cause, then empties the queue
// so that leftovers are not reported as the cause of a later failure.
std::string opensslError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// A Hasher over one SHA-256 state.
class SHA256Implementation final : public Hasher {
 public:
  struct CtxDeleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  using Ctx = std::unique_ptr<EVP_MD_CTX, CtxDeleter>;

  explicit SHA256Implementation(Ctx h) : h_(std::move(h)) {}

  // The digest is taken from a copy, so the running state goes on.
  std::string Checksum() const override {
    Ctx copy(EVP_MD_CTX_new());
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    // EVP_DigestFinal_ex ends the context it is given, so running it on h_ would rule out further
    // writes.
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), h_.get()) != 1 ||
        EVP_DigestFinal_ex(copy.get(), md, &n) != 1) {
      ERR_clear_error();
      return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned int i = 0; i < n; ++i) {
      // The high nibble goes first and zero nibbles are kept: 0x0e becomes "0e", so 32 digest
      // bytes always give 64 digits.
      out += kHex[md[i] >> 4];
      out += kHex[md[i] & 0xF];
    }
    return out;
  }

  HashWriteResult Write(const void* data, size_t len) override {
    if (EVP_DigestUpdate(h_.get(), data, len) != 1) return {0, writeError(opensslError())};
    return {static_cast<int64_t>(len), {}};
  }

 private:
  Ctx h_;
};

// A Hasher over one XXH64 state, seed 0.
class XXHASHImplementation final : public Hasher {
 public:
  struct StateDeleter {
    void operator()(XXH64_state_t* s) const { XXH64_freeState(s); }
  };
  using State = std::unique_ptr<XXH64_state_t, StateDeleter>;

  explicit XXHASHImplementation(State h) : h_(std::move(h)) {}

  // XXH64_digest reads the state without changing it.
  std::string Checksum() const override {
    // The unsigned type keeps values of 2^63 and above from printing with a minus sign.
    return std::to_string(static_cast<unsigned long long>(XXH64_digest(h_.get())));
  }

  HashWriteResult Write(const void* data, size_t len) override {
    if (XXH64_update(h_.get(), data, len) != XXH_OK) {
      return {0, writeError("XXH64_update failed")};
    }
    return {static_cast<int64_t>(len), {}};
  }

 private:
  State h_;
};

platform::Result<std::unique_ptr<Hasher>> NewSHA256() {
  SHA256Implementation::Ctx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return platform::Error::New("failed to create sha256 state: " + opensslError());
  }
  return std::unique_ptr<Hasher>(new SHA256Implementation(std::move(ctx)));
}

platform::Result<std::unique_ptr<Hasher>> NewXXHash() {
  XXHASHImplementation::State st(XXH64_createState());
  // A newly created XXH64 state has no defined contents; the reset must come before the first
  // update.
  if (!st || XXH64_reset(st.get(), 0) != XXH_OK) {
    return platform::Error::New("failed to create xxhash state");
  }
  return std::unique_ptr<Hasher>(new XXHASHImplementation(std::move(st)));
}

platform::Result<std::unique_ptr<Hasher>> NewHash(std::string_view name) {
  if (name == kSHA256) return NewSHA256();
  if (name == kXXHash) return NewXXHash();
  return platform::Error::New("selected hash method (" + std::string(name) + ") is not supported");
}

namespace {

// Writes all of len bytes to h; a short count is an error.
platform::Error writeAll(Hasher& h, const void* data, size_t len) {
  // The hasher's own error wins over the count check, because a failed Write also reports a count
  // of 0.
  HashWriteResult w = h.Write(data, len);
  if (w.err) return w.err;
  if (w.n != static_cast<int64_t>(len)) {
    return platform::Error::New(
        platform::Sprintf("hash.Write: got %lld; want %zu", static_cast<long long>(w.n), len));
  }
  return {};
}

}  // namespace

platform::Result<std::string> ChecksumOf(std::string_view name, const void* data, size_t len) {
  auto h = NewHash(name);
  if (!h.ok()) return h.error();
  if (platform::Error e = writeAll(**h, data, len)) return e;
  return (*h)->Checksum();
}

platform::Result<std::string> ZeroChecksum(std::string_view name, int64_t length) {
  static std::mutex mu;
  static std::map<std::pair<std::string, int64_t>, std::string> cache;
  std::pair<std::string, int64_t> key(name, length);
  {
    // The lock covers the lookup alone, so a long hash does not block other callers. Two threads
    // may then compute the same key at once; they reach the same text, and emplace keeps whichever
    // came first.
    std::lock_guard lk(mu);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
  }
  auto h = NewHash(name);
  if (!h.ok()) return h.error();
  static const std::vector<char> zeros(1 << 20, 0);
  // Feeds the shared 1 MiB block repeatedly, with a shorter last write: 3145727 bytes go in as
  // 1048576, 1048576 and 1048575. A length of 0 writes nothing and yields the empty digest.
  for (int64_t left = length; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, zeros.size()));
    if (platform::Error e = writeAll(**h, zeros.data(), n)) return e;
    left -= static_cast<int64_t>(n);
  }
  std::string sum = (*h)->Checksum();
  std::lock_guard lk(mu);
  // Reached only after every write succeeded, so an unknown name or a failed write leaves no
  // entry.
  cache.emplace(std::move(key), sum);
  return sum;
}

bool IsChecksumText(std::string_view name, std::string_view text) {
  if (name == kSHA256) {
    if (text.size() != 64) return false;
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
  }
  if (name == kXXHash) {
    // "012" would parse as 12 and give that digest a second spelling. The size test still lets "0"
    // itself through.
    if (text.size() > 1 && text[0] == '0') return false;
    uint64_t v = 0;
    return platform::ParseUint64(text, 10, &v) == platform::ParseStatus::kOk;
  }
  return false;
}

}  // namespace replicator::crypt
