/*
 * Checks the stream decoders by feeding them valid and damaged bodies and comparing what comes
 * out. A table of cases is built by altering freshly compressed data, and one shared routine
 * decodes a body to its end or first error, keeping the start error, the bytes and the later error
 * apart. The table runs across both engines, with and without read-ahead, and with the body split
 * into different piece sizes. Separate tests cover what a table cannot show: when the source is
 * first read, block reuse in read-ahead, errors raised by the body itself, and closing early.
 */
#include "vantor-writer/storage/inflate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantor-writer/storage/testing.h"

namespace writer::storage {
namespace {

using testing::Deflate;
using testing::Gzip;
using testing::MixedData;
using testing::StringBody;
using testing::Zlib;

// A non-empty start_err means no stream was made, so data and read_err stay empty.
struct Outcome {
  std::string start_err;  // error of NewDecoder
  std::string data;       // bytes read before the end or the error
  std::string read_err;   // error after the data; "" for a clean end
};

// The decoder does not own src, so src is declared first and thus destroyed after it.
Outcome Decode(Format f, const std::string& body, Engine engine, bool ahead, size_t chunk) {
  StringBody src(body, chunk);
  Outcome o;
  auto d = NewDecoder(f, &src, engine, ahead);
  if (!d.ok()) {
    o.start_err = d.error().message();
    return o;
  }
  // Smaller than a read-ahead block of 1 MiB, so a full block takes ten Reads of 100,000 bytes and
  // one of 48,576.
  std::vector<char> buf(100'000);
  for (;;) {
    auto r = (*d)->Read(buf.data(), buf.size());
    // Appended before the error and the end are looked at, because the last bytes may come in the
    // same result as either.
    o.data.append(buf.data(), r.n);
    if (!r.err.ok()) {
      o.read_err = r.err.message();
      break;
    }
    if (r.eof) break;
  }
  (*d)->Close();
  return o;
}

// Lowest byte first, as in the gzip trailer: 0x01020304 becomes 04 03 02 01.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// A gzip member with the given flag fields before the deflate data of text.
std::string GzipWithFields(const std::string& text, uint8_t flags, const std::string& fields,
                           bool good_hcrc = true) {
  // The lengths are given because the literal with NUL bytes would otherwise end at its first one.
  // 3 + 1 + 6 makes the fixed 10 bytes that ReadGzipHeader takes in one go.
  std::string h = std::string("\x1f\x8b\x08", 3) + static_cast<char>(flags) +
                  std::string("\0\0\0\0\0\x03", 6) + fields;
  // The header check covers all header bytes before it, so it is computed only once the fields are
  // appended.
  if (flags & 0x02) {
    uint32_t c = crc32(0, reinterpret_cast<const Bytef*>(h.data()), h.size());
    // Bit 0 lies in the low 16 bits that are stored; a flip at bit 16 or higher would be cut off
    // by the substr.
    if (!good_hcrc) c ^= 1;
    h += Le32(c).substr(0, 2);
  }
  // Both trailer values describe the uncompressed text, not the deflate data.
  uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return h + Deflate(text) + Le32(crc) + Le32(static_cast<uint32_t>(text.size()));
}

struct Case {
  const char* name;
  Format format;
  std::string body;
  Outcome want;
  bool err_prefix = false;  // read_err is only the start of the error
};

std::vector<Case> Cases() {
  const std::string a = MixedData(40'000, 1), b = MixedData(20'000, 2);
  const std::string ga = Gzip(a), gb = Gzip(b), za = Zlib(a), da = Deflate(a);
  std::string bad_crc = ga;
  // The 8-byte trailer starts here with the CRC-32. The deflate data is untouched, so all of the
  // text is still delivered before the checksum error.
  bad_crc[ga.size() - 8] ^= 0x01;
  std::string bad_isize = ga;
  // The last four bytes are ISIZE, so this spoils the length while the CRC-32 still matches.
  bad_isize[ga.size() - 4] ^= 0x01;
  std::string bad_adler = za;
  // Adler-32 is stored highest byte first, so this is its lowest byte.
  bad_adler[za.size() - 1] ^= 0x01;
  // A member whose deflate data starts with the reserved block type.
  const std::string corrupt = ga.substr(0, 10) + "\x07" + std::string(20, 'j');
  // The reader allows 512 bytes including the closing NUL: 511 + 1 just fits, while for 512 the
  // limit is hit before the NUL is read.
  const std::string name511(511, 'n'), name512(512, 'n');
  // A zlib header with FDICT (0x78 0xbb passes the check bits) and an id.
  const std::string zdict = std::string("\x78\xbb", 2);
  // Each wanted outcome lists start error, data, read error. Some inputs fail exactly one check:
  // 0x8898 is 31 * 1128, so only its window size is refused, and 0x789d leaves remainder 1, so
  // only its check bits are. Garbage behind a gzip member is parsed as the next header: 16 bytes
  // fill the 10 needed and fail on the magic, but "xyz" runs out first and gives "unexpected EOF".
  // An empty gzip body gives "EOF", whereas the zlib header reader turns that into "unexpected
  // EOF".
  return {
      {"gzip member", Format::kGzip, ga, {"", a, ""}},
      {"gzip concatenated members", Format::kGzip, ga + gb + ga, {"", a + b + a, ""}},
      {"gzip empty member", Format::kGzip, Gzip(""), {"", "", ""}},
      {"gzip empty body", Format::kGzip, "", {"EOF", "", ""}},
      {"gzip short header", Format::kGzip, ga.substr(0, 5), {"unexpected EOF", "", ""}},
      {"gzip bad magic",
       Format::kGzip,
       "not a gzip stream at all",
       {"gzip: invalid header", "", ""}},
      {"gzip bad method",
       Format::kGzip,
       std::string("\x1f\x8b\x07", 3) + ga.substr(3),
       {"gzip: invalid header", "", ""}},
      {"gzip bad crc", Format::kGzip, bad_crc, {"", a, "gzip: invalid checksum"}},
      {"gzip bad isize", Format::kGzip, bad_isize, {"", a, "gzip: invalid checksum"}},
      {"gzip truncated trailer",
       Format::kGzip,
       ga.substr(0, ga.size() - 3),
       {"", a, "unexpected EOF"}},
      {"gzip truncated deflate",
       Format::kGzip,
       ga.substr(0, ga.size() / 2),
       {"", "", "unexpected EOF"},
       true},
      {"gzip corrupt deflate",
       Format::kGzip,
       corrupt,
       {"", "", "flate: corrupt input before offset "},
       true},
      {"gzip trailing garbage",
       Format::kGzip,
       ga + "0123456789abcdef",
       {"", a, "gzip: invalid header"}},
      {"gzip trailing zero padding",
       Format::kGzip,
       ga + std::string(512, '\0'),
       {"", a, "gzip: invalid header"}},
      {"gzip trailing short garbage", Format::kGzip, ga + "xyz", {"", a, "unexpected EOF"}},
      {"gzip second member bad header",
       Format::kGzip,
       ga + "\x1f\x8b\x09" + gb.substr(3),
       {"", a, "gzip: invalid header"}},
      {"gzip header fields",
       Format::kGzip,
       GzipWithFields(b, 0x04 | 0x08 | 0x10 | 0x02,
                      std::string("\x03\x00xyz", 5) + "name" + '\0' + "comment" + '\0'),
       {"", b, ""}},
      {"gzip name of 511 bytes",
       Format::kGzip,
       GzipWithFields(b, 0x08, name511 + '\0'),
       {"", b, ""}},
      {"gzip name of 512 bytes",
       Format::kGzip,
       GzipWithFields(b, 0x08, name512 + '\0'),
       {"gzip: invalid header", "", ""}},
      {"gzip bad header crc",
       Format::kGzip,
       GzipWithFields(b, 0x02, "", false),
       {"gzip: invalid header", "", ""}},
      {"gzip truncated name",
       Format::kGzip,
       GzipWithFields(b, 0x08, "abc").substr(0, 13),
       {"unexpected EOF", "", ""}},
      {"zlib stream", Format::kZlib, za, {"", a, ""}},
      {"zlib data after the stream is not read", Format::kZlib, za + "trailing", {"", a, ""}},
      {"zlib empty body", Format::kZlib, "", {"unexpected EOF", "", ""}},
      {"zlib one byte", Format::kZlib, "\x78", {"unexpected EOF", "", ""}},
      {"zlib bad method", Format::kZlib, "\x77\x9c", {"zlib: invalid header", "", ""}},
      {"zlib window too large",
       Format::kZlib,
       std::string("\x88\x98", 2) + za.substr(2),
       {"zlib: invalid header", "", ""}},
      {"zlib bad check bits",
       Format::kZlib,
       std::string("\x78\x9d", 2) + za.substr(2),
       {"zlib: invalid header", "", ""}},
      {"zlib preset dictionary",
       Format::kZlib,
       zdict + "\x12\x34\x56\x78" + za.substr(2),
       {"zlib: invalid dictionary", "", ""}},
      {"zlib empty dictionary id",
       Format::kZlib,
       zdict + std::string("\0\0\0\x01", 4) + za.substr(2),
       {"", a, ""}},
      {"zlib truncated dictionary id", Format::kZlib, zdict + "\x12", {"unexpected EOF", "", ""}},
      {"zlib bad adler", Format::kZlib, bad_adler, {"", a, "zlib: invalid checksum"}},
      {"zlib truncated adler",
       Format::kZlib,
       za.substr(0, za.size() - 2),
       {"", a, "unexpected EOF"}},
      {"deflate stream", Format::kDeflate, da, {"", a, ""}},
      {"deflate data after the stream is ignored", Format::kDeflate, da + "garbage", {"", a, ""}},
      {"deflate empty body", Format::kDeflate, "", {"", "", "unexpected EOF"}},
      {"deflate reserved block type",
       Format::kDeflate,
       "\x07",
       {"", "", "flate: corrupt input before offset 1"}},
      {"deflate stored block", Format::kDeflate, testing::Compress(b, -15, 0), {"", b, ""}},
      {"deflate truncated",
       Format::kDeflate,
       da.substr(0, da.size() - 10),
       {"", "", "unexpected EOF"},
       true},
  };
}

// Every case, with both engines, decoding ahead or not, and the body
// arriving whole, in odd pieces and byte by byte (that last one decoded on
// the caller's task only: decoding ahead runs the same decoder).
TEST(Decoder, CasesOnEveryEngineAndFeed) {
  for (const Case& c : Cases()) {
    for (Engine engine : {Engine::kIsal, Engine::kZlib}) {
      for (bool ahead : {true, false}) {
        // Small pieces make headers, deflate data and trailers straddle reads, so the decoder has
        // to keep its state between them.
        for (size_t chunk : {size_t{1} << 30, size_t{4093}, size_t{1}}) {
          if (ahead && chunk == 1) continue;
          // Names the combination in a failure, since all of them share the same expectations
          // below.
          SCOPED_TRACE(::testing::Message()
                       << c.name << " engine=" << (engine == Engine::kIsal ? "isal" : "zlib")
                       << " ahead=" << ahead << " chunk=" << chunk);
          Outcome o = Decode(c.format, c.body, engine, ahead, chunk);
          EXPECT_EQ(o.start_err, c.want.start_err);
          // Used where the exact text is not fixed, such as the offset; rfind from position 0 can
          // match only at the start.
          if (c.err_prefix) {
            // Only the bytes before the damage are known; they must be a
            // prefix of the original.
            EXPECT_EQ(o.read_err.rfind(c.want.read_err, 0), 0u) << o.read_err;
          } else {
            EXPECT_EQ(o.read_err, c.want.read_err);
            // Compared as a bool so that a mismatch prints the two sizes rather than up to 100,000
            // bytes of data.
            EXPECT_TRUE(o.data == c.want.data)
                << "got " << o.data.size() << " bytes, want " << c.want.data.size();
          }
        }
      }
    }
  }
}

// Read-ahead is on by default here, so this also holds ReadAhead to starting its task in the first
// Read and not when it is built.
TEST(Decoder, RawDeflateReadsNothingBeforeTheFirstRead) {
  StringBody src(Deflate("hello"));
  auto d = NewDecoder(Format::kDeflate, &src);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(src.reads(), 0);
  char buf[16];
  // One Read is enough: the task hands over a block only when it is at least half full or the
  // stream has ended, so all five bytes arrive together.
  auto r = (*d)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, r.n), "hello");
  (*d)->Close();
}

TEST(Decoder, LargeGzipAcrossReadAheadBlocks) {
  // 9 MiB is more than the three 1 MiB blocks hold, so blocks must be returned and refilled, with
  // their order kept.
  const std::string data = MixedData(9 << 20, 7);
  // The second member starts at 5 MiB of output, so the decoder is reset while the read-ahead task
  // is running.
  const std::string gz = Gzip(data.substr(0, 5 << 20)) + Gzip(data.substr(5 << 20));
  for (Engine engine : {Engine::kIsal, Engine::kZlib}) {
    Outcome o = Decode(Format::kGzip, gz, engine, true, 65536);
    EXPECT_EQ(o.read_err, "");
    EXPECT_TRUE(o.data == data);
  }
}

TEST(Decoder, BodyErrorPassesThroughAfterTheData) {
  const std::string a = MixedData(50'000, 3);
  std::string gz = Gzip(a);
  for (bool ahead : {true, false}) {
    // Dropping 4 bytes leaves the deflate data and the CRC-32 whole but ISIZE missing, so the
    // decoder has produced all the text and still needs input when the body fails.
    StringBody src(gz.substr(0, gz.size() - 4), 1000);
    src.fail_with = "connection reset";
    auto d = NewDecoder(Format::kGzip, &src, Engine::kIsal, ahead);
    ASSERT_TRUE(d.ok());
    std::string got;
    std::vector<char> buf(1 << 16);
    platform::Error err;
    for (;;) {
      auto r = (*d)->Read(buf.data(), buf.size());
      got.append(buf.data(), r.n);
      if (r.err || r.eof) {
        err = r.err;
        break;
      }
    }
    // The same kind of cut with a clean end of body gives "unexpected EOF"; the body's own error
    // must take precedence.
    EXPECT_EQ(err.message(), "connection reset");
    EXPECT_TRUE(got == a);
    (*d)->Close();
  }
}

TEST(Decoder, CloseStopsReadAheadEarly) {
  // Closing after one read must end the decoding task without reading on.
  const std::string gz = Gzip(MixedData(20 << 20, 9));
  StringBody src(gz, 1 << 16);
  auto d = NewDecoder(Format::kGzip, &src);
  ASSERT_TRUE(d.ok());
  std::vector<char> buf(1 << 20);
  auto r = (*d)->Read(buf.data(), buf.size());
  EXPECT_GT(r.n, 0u);
  (*d)->Close();
  // Read only after Close, which has joined the task, so the count can no longer change.
  int reads = src.reads();
  // The divisor is the piece size, so the bound is about the number of reads that the whole body
  // would take. The task can fill at most three blocks before it has to wait for the reader.
  EXPECT_LT(reads, static_cast<int>(gz.size() / (1 << 16)));
  // A Read after Close must report an error, not a clean end that could pass for a complete body.
  auto after = (*d)->Read(buf.data(), buf.size());
  EXPECT_FALSE(after.err.ok());
}

}  // namespace
}  // namespace writer::storage
