#include "vantor-sync/sync/hash.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>

namespace vsync::sync {
namespace {

std::string Gzip(const std::string& data, int level = 6) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string MixedData(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  while (s.size() < n) {
    s += "compressible text line, again and again\n";
    for (int i = 0; i < 64; ++i) s += static_cast<char>(rng());
  }
  s.resize(n);
  return s;
}

// Decodes in pieces of the given size; returns the output.
std::string Decode(const std::string& stream, size_t piece, Error* err, bool* complete) {
  GzipDecoder d;
  std::string out;
  for (size_t off = 0; off < stream.size() && !*err; off += piece) {
    *err = d.Feed(stream.data() + off, std::min(piece, stream.size() - off),
                  [&](const char* p, size_t n) { out.append(p, n); });
  }
  *complete = d.Complete();
  return out;
}

TEST(GzipDecoderTest, StreamsInAnyPieces) {
  const std::string data = MixedData(3 << 20);  // more than the output buffer
  const std::string zeros(1 << 20, '\0');       // a huge expansion ratio
  const std::string two = Gzip(data.substr(0, 1000)) + Gzip(data.substr(1000, 5000));
  // A member whose header carries a file name and a comment (FNAME, FCOMMENT).
  const std::string plain = Gzip(data.substr(0, 70000));
  const std::string named = plain.substr(0, 3) + static_cast<char>(0x08 | 0x10) +
                            plain.substr(4, 6) + std::string("disk.img\0a comment\0", 19) +
                            plain.substr(10);
  struct Case {
    std::string stream;
    std::string want;
  };
  const Case cases[] = {{Gzip(data), data},
                        {Gzip(zeros), zeros},
                        {two, data.substr(0, 6000)},
                        {Gzip(""), ""},
                        {named, data.substr(0, 70000)}};
  for (const Case& c : cases) {
    for (size_t piece : {size_t{1}, size_t{1000}, size_t{1} << 30}) {
      if (piece == 1 && c.stream.size() > 100000) continue;
      Error err;
      bool complete = false;
      std::string got = Decode(c.stream, piece, &err, &complete);
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(complete);
      EXPECT_EQ(got.size(), c.want.size());
      EXPECT_TRUE(got == c.want);
    }
  }
}

TEST(GzipDecoderTest, DamageIsFound) {
  const std::string data = MixedData(200000);
  const std::string good = Gzip(data);
  Error err;
  bool complete = true;
  // Cut short: no error, but not complete.
  Decode(good.substr(0, good.size() / 2), 4096, &err, &complete);
  EXPECT_FALSE(err);
  EXPECT_FALSE(complete);
  // Without its trailer (the CRC and length).
  Decode(good.substr(0, good.size() - 4), 4096, &err, &complete);
  EXPECT_FALSE(complete);
  // A flipped byte in the middle: an error (or the CRC check fails).
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x55;
  err = {};
  Decode(flipped, 4096, &err, &complete);
  EXPECT_TRUE(err || !complete);
  // A wrong CRC-32 in the trailer.
  std::string bad_crc = good;
  bad_crc[bad_crc.size() - 8] ^= 1;
  err = {};
  Decode(bad_crc, 4096, &err, &complete);
  EXPECT_EQ(err.message(), "gzip: invalid checksum");
  // Garbage after a complete member.
  err = {};
  Decode(good + "garbage", 4096, &err, &complete);
  EXPECT_TRUE(err);
  // Not gzip at all.
  err = {};
  Decode(data, 4096, &err, &complete);
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace vsync::sync
