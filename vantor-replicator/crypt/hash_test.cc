/*
 * Checks the hashers against fixed digests first, then uses them as the reference for everything
 * else. Digest hashes a string with a single write, and the later tests compare split writes,
 * ChecksumOf and ZeroChecksum with its result. The remaining tests pin the exact algorithm names,
 * the error text for unknown ones, and which strings count as a checksum.
 */
#include "vantor-replicator/crypt/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace replicator::crypt {
namespace {

// Reports a failed creation as a test failure naming the algorithm; the null return only serves to
// leave the function after that.
std::unique_ptr<Hasher> Make(std::string_view name) {
  auto h = NewHash(name);
  EXPECT_TRUE(h.ok()) << name << ": " << h.error().message();
  return h.ok() ? std::move(h).value() : nullptr;
}

// Also checks that the write reports the full length, so each test built on this helper covers the
// count as well.
std::string Digest(std::string_view name, const std::string& data) {
  auto h = Make(name);
  auto r = h->Write(data.data(), data.size());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, static_cast<int64_t>(data.size()));
  return h->Checksum();
}

// The expected values are literals, so a change of seed, digit case or number base fails here even
// if all the hashers still agree with each other.
TEST(HashTest, KnownDigestsInTextForm) {
  const struct {
    std::string_view algo;
    std::string data;
    std::string want;
  } cases[] = {
      {kSHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kSHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kSHA256, std::string(1000, '\0'),
       "541b3e9daa09b20bf85fa273e5cbd3e80185aa4ec298e765db87742b70138a53"},
      {kXXHash, "", "17241709254077376921"},
      {kXXHash, "abc", "4952883123889572249"},
      // 0x0e2b1ef27944075a: a leading zero nibble, still plain decimal.
      {kXXHash, std::string(1000, '\0'), "1020943767294969690"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Digest(c.algo, c.data), c.want) << c.algo << " of " << c.data.size() << " bytes";
  }
}

TEST(HashTest, EmptyHasherGivesTheEmptyDigest) {
  // Make's hasher has had no Write at all, while Digest makes one of zero bytes; both must end in
  // the same state.
  EXPECT_EQ(Make(kSHA256)->Checksum(), Digest(kSHA256, ""));
  EXPECT_EQ(Make(kXXHash)->Checksum(), "17241709254077376921");
}

TEST(HashTest, SplitWritesAndChecksumBetweenMatchOneWrite) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  // The fixed seed gives the same bytes on each run, so a failing cut can be reproduced.
  std::mt19937_64 rng(42);
  for (char& c : data) c = static_cast<char>(rng());
  for (std::string_view algo : {kSHA256, kXXHash}) {
    const std::string whole = Digest(algo, data);
    // The cuts sit where buffering could go wrong: XXH64 consumes 32-byte stripes and SHA-256
    // 64-byte blocks, so 31 leaves a partial stripe and 32 and 64 end exactly on a boundary. Cuts
    // of 0 and data.size() make one of the two writes empty.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{64}, data.size() / 2,
                       data.size() - 1, data.size()}) {
      auto h = Make(algo);
      auto r1 = h->Write(data.data(), cut);
      EXPECT_EQ(r1.n, static_cast<int64_t>(cut));
      // Reading the digest midway comes before the second write on purpose: if it disturbed the
      // state, the final comparison with the whole would fail.
      const std::string mid = h->Checksum();
      EXPECT_EQ(mid, h->Checksum()) << "Checksum changed the state";
      EXPECT_EQ(mid, Digest(algo, data.substr(0, cut)));
      auto r2 = h->Write(data.data() + cut, data.size() - cut);
      EXPECT_FALSE(r2.err);
      EXPECT_EQ(h->Checksum(), whole) << algo << " cut at " << cut;
    }
  }
}

TEST(HashTest, OnlyTheExactNamesAreAccepted) {
  // Near misses in case, surrounding whitespace and punctuation show that names are matched
  // without any normalising. The message must repeat the rejected name unchanged, including a
  // trailing newline.
  for (std::string_view bad : {"", "SHA256", "Sha256", "XXHASH", "xxHash", " sha256", "sha256 ",
                               "xxhash\n", "md5", "sha-256", "xxhash64"}) {
    auto h = NewHash(bad);
    ASSERT_FALSE(h.ok()) << '"' << bad << '"';
    EXPECT_EQ(h.error().message(),
              "selected hash method (" + std::string(bad) + ") is not supported");
  }
}

TEST(HashTest, OneShotAndZeroChecksumsMatchTheIncrementalHasher) {
  for (std::string_view algo : {kSHA256, kXXHash}) {
    EXPECT_EQ(*ChecksumOf(algo, "abc", 3), Digest(algo, "abc"));
    // A null pointer is accepted when the length is 0.
    EXPECT_EQ(*ChecksumOf(algo, nullptr, 0), Digest(algo, ""));
    // Lengths around the 1 MiB block the zeros are fed in.
    for (int64_t len : {int64_t{0}, int64_t{1}, int64_t{4096}, int64_t{1} << 20,
                        (int64_t{1} << 20) + 3, (int64_t{3} << 20) - 1}) {
      const std::string zeros(static_cast<size_t>(len), '\0');
      auto z = ZeroChecksum(algo, len);
      ASSERT_TRUE(z.ok()) << z.error().message();
      EXPECT_EQ(*z, Digest(algo, zeros)) << algo << " " << len;
      // The second call with the same name and length is answered from the kept results, so this
      // compares the stored text with the computed one.
      EXPECT_EQ(*ZeroChecksum(algo, len), *z) << "kept value differs";
    }
    // Zeros but the last byte: not a zero chunk.
    std::string almost(4096, '\0');
    // A single differing byte at the very end must change the digest, which shows the last byte of
    // a chunk is hashed too.
    almost.back() = 1;
    EXPECT_FALSE(SameChecksum(*ZeroChecksum(algo, 4096), Digest(algo, almost)));
  }
  EXPECT_EQ(ChecksumOf("md5", "", 0).error().message(),
            "selected hash method (md5) is not supported");
  EXPECT_EQ(ZeroChecksum("SHA256", 1).error().message(),
            "selected hash method (SHA256) is not supported");
}

TEST(HashTest, ChecksumTextHasOneSpellingPerDigest) {
  const std::string sha = Digest(kSHA256, "abc");
  // Several bad sha256 texts keep the length of 64, such as the one ending in "g" or starting with
  // a space, so only the character check can reject them. For xxhash, 18446744073709551616 is one
  // above the largest value and has the same 20 digits, so a length check alone would not catch
  // it.
  const struct {
    std::string_view algo;
    std::string text;
    bool ok;
  } cases[] = {
      {kSHA256, sha, true},
      {kSHA256, std::string(64, '0'), true},
      {kSHA256, std::string(64, 'f'), true},
      {kSHA256, "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", false},
      {kSHA256, sha.substr(0, 63), false},
      {kSHA256, sha + "0", false},
      {kSHA256, sha.substr(0, 63) + "g", false},
      {kSHA256, " " + sha.substr(1), false},
      {kSHA256, "", false},
      {kXXHash, "0", true},
      {kXXHash, "4952883123889572249", true},
      {kXXHash, "18446744073709551615", true},  // 2^64 - 1
      {kXXHash, "18446744073709551616", false},
      {kXXHash, "99999999999999999999", false},
      {kXXHash, "100000000000000000000", false},
      {kXXHash, "00", false},
      {kXXHash, "012", false},
      {kXXHash, "+12", false},
      {kXXHash, "-1", false},
      {kXXHash, "12 ", false},
      {kXXHash, "0x1f", false},
      {kXXHash, "1_000", false},
      {kXXHash, "", false},
      {"SHA256", sha, false},
      {"", "0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsChecksumText(c.algo, c.text), c.ok) << c.algo << " \"" << c.text << '"';
  }
  // What the hashers write is always in the text form.
  for (std::string_view algo : {kSHA256, kXXHash}) {
    // Ties the two halves together: a checksum the hashers write must pass the check that readers
    // apply.
    for (const char* data : {"", "abc", "a longer input of some bytes"}) {
      EXPECT_TRUE(IsChecksumText(algo, Digest(algo, data))) << algo << " of " << data;
    }
  }
}

}  // namespace
}  // namespace replicator::crypt
