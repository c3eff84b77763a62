#include "vantor-replicator/crypt/hash.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace replicator::crypt {
namespace {

std::unique_ptr<Hasher> Make(std::string_view name) {
  auto h = NewHash(name);
  EXPECT_TRUE(h.ok()) << name << ": " << h.error().message();
  return h.ok() ? std::move(h).value() : nullptr;
}

std::string Digest(std::string_view name, const std::string& data) {
  auto h = Make(name);
  auto r = h->Write(data.data(), data.size());
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.n, static_cast<int64_t>(data.size()));
  return h->Checksum();
}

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
  EXPECT_EQ(Make(kSHA256)->Checksum(), Digest(kSHA256, ""));
  EXPECT_EQ(Make(kXXHash)->Checksum(), "17241709254077376921");
}

TEST(HashTest, SplitWritesAndChecksumBetweenMatchOneWrite) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  std::mt19937_64 rng(42);
  for (char& c : data) c = static_cast<char>(rng());
  for (std::string_view algo : {kSHA256, kXXHash}) {
    const std::string whole = Digest(algo, data);
    for (size_t cut : {size_t{0}, size_t{1}, size_t{31}, size_t{32}, size_t{64}, data.size() / 2,
                       data.size() - 1, data.size()}) {
      auto h = Make(algo);
      auto r1 = h->Write(data.data(), cut);
      EXPECT_EQ(r1.n, static_cast<int64_t>(cut));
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
  for (std::string_view bad : {"", "SHA256", "Sha256", "XXHASH", "xxHash", " sha256", "sha256 ",
                               "xxhash\n", "md5", "sha-256", "xxhash64"}) {
    auto h = NewHash(bad);
    ASSERT_FALSE(h.ok()) << '"' << bad << '"';
    EXPECT_EQ(h.error().message(),
              "selected hash method (" + std::string(bad) + ") is not supported");
  }
}

}  // namespace
}  // namespace replicator::crypt
