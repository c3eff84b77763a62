/*
 * Checks that what GzipStreamWriter produces is one valid gzip member holding exactly the input,
 * by decoding it with zlib or the gzip tool and comparing. Seeded word-and-noise input is cut into
 * writes, passed through a writer whose sink appends to a string, and inflated again; the
 * remaining cases make the sink fail, flush midway or drop the writer unfinished. The writers
 * share one process-wide deflate pool, so its count of blocks out carries over from test to test,
 * and the check that it is back to zero holds only while no other stream is alive.
 */
#include "platform/http/deflate.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace platform::http {
namespace {

// Decodes exactly one gzip member. Window bits of 16 + 15 make zlib insist on the gzip wrapper and
// verify its CRC-32 and length, so Z_STREAM_END vouches for the trailer too. Truncated input
// leaves the loop with another code and fails the check, and leftover input means bytes followed
// the member.
std::string Inflate(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + 15), Z_OK);
  std::string out;
  std::vector<char> buf(1 << 20);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);
  inflateEnd(&zs);
  return out;
}

// A single zlib stream at the same level, the size to compare with.
size_t SingleStreamSize(const std::string& in) {
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound leaves room for the whole result, so a single Z_FINISH call must reach the end of
  // the stream.
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  size_t n = zs.total_out;
  deflateEnd(&zs);
  return n;
}

// Compressible but not trivial: words drawn from a small vocabulary with
// random bytes between, like logs or file-system metadata.
std::string Corpus(size_t n, unsigned seed) {
  static const char* kWords[] = {"block ",      "sector ", "inode ", "extent ", "journal ",
                                 "superblock ", "0000 ",   "ffff ",  "\n"};
  std::mt19937 rng(seed);
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) {
    s += kWords[rng() % 9];
    if (rng() % 4 == 0) s.push_back(static_cast<char>(rng()));
  }
  // The last round can overshoot: from n - 1 bytes, the 11 of "superblock " and one random byte
  // give n + 11, within the n + 16 reserved.
  s.resize(n);
  return s;
}

// An empty input makes no Write at all, so Close alone produces the member. write_size must not be
// zero, or the loop would not advance.
std::string Compress(const std::string& in, size_t write_size, GzipStreamOptions opt = {}) {
  std::string out;
  GzipStreamWriter w(
      [&out](std::string_view b) {
        out.append(b);
        return platform::Error();
      },
      opt);
  for (size_t off = 0; off < in.size(); off += write_size) {
    EXPECT_TRUE(w.Write(std::string_view(in).substr(off, write_size)).ok());
  }
  EXPECT_TRUE(w.Close().ok());
  return out;
}

TEST(GzipStreamWriter, RoundTripsAtEverySizeAroundTheBlocks) {
  const GzipStreamOptions engines[] = {
      {DeflateEngine::kZlib, 6, kDeflateBlock},
      {DeflateEngine::kIsal, 1, kDeflateBlock},
      {DeflateEngine::kIsal, 3, 3 * kDeflateBlock / 2},
  };
  for (const GzipStreamOptions& opt : engines) {
    const size_t b = opt.block;
    // At b - 1 the only block is deflated inside Close; at b, Write posts a full block and Close
    // adds an empty final one. The largest size is 24 full blocks and a remainder, well past the 8
    // a stream may have out unconditionally.
    const size_t sizes[] = {0, 1, 100, b - 1, b, b + 1, b * kDeflateInFlight * 3 + 12345};
    for (size_t n : sizes) {
      std::string in = Corpus(n, static_cast<unsigned>(n));
      // Writes of 1000 straddle block boundaries (131072 is 131 writes and 72 bytes), while one of
      // 1 MiB fills several blocks in a single call.
      for (size_t ws : {size_t{1000}, size_t{1} << 20}) {
        std::string gz = Compress(in, ws, opt);
        // 18 bytes is the framing alone: a 10-byte header and an 8-byte trailer.
        ASSERT_GE(gz.size(), 18u);
        EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10));
        EXPECT_EQ(Inflate(gz), in) << "engine " << static_cast<int>(opt.engine) << " level "
                                   << opt.level << " size " << n << " writes of " << ws;
      }
    }
  }
}

// Random bytes, which igzip sends as stored blocks: the stream stays a
// valid member a few bytes per block larger than its input.
TEST(GzipStreamWriter, IsalStoresRandomBytes) {
  std::mt19937_64 rng(5);
  std::string in(5 * kDeflateBlock + 777, '\0');
  for (char& c : in) c = static_cast<char>(rng());
  std::string gz = Compress(in, 1 << 20, {DeflateEngine::kIsal, 1, kDeflateBlock});
  EXPECT_EQ(Inflate(gz), in);
  // For 656137 bytes this allows 1312 extra, shared by six blocks and the gzip framing.
  EXPECT_LE(gz.size(), in.size() + in.size() / 500);
}

TEST(GzipStreamWriter, RatioCloseToOneStream) {
  std::string in = Corpus(8 << 20, 7);
  std::string gz = Compress(in, 256 << 10);
  size_t single = SingleStreamSize(in);
  // The 1% margin pays for the sync flushes ending the 64 full blocks; without the dictionary
  // carried between blocks, matches could not reach back across their boundaries.
  EXPECT_LE(gz.size(), single + single / 100) << "parallel " << gz.size() << " single " << single;
}

TEST(GzipStreamWriter, GzipToolAcceptsTheStream) {
  std::string in = Corpus(3 << 20, 11);
  auto save = [](const std::string& data) {
    // mkstemp writes the chosen name into this array, so it can't be a pointer to a literal. The
    // caller unlinks the file.
    char path[] = "/tmp/deflate_test_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    return std::string(path);
  };
  std::string plain_path = save(in);
  for (const GzipStreamOptions& opt :
       {GzipStreamOptions{}, GzipStreamOptions{DeflateEngine::kIsal, 1, 256 << 10}}) {
    std::string gz_path = save(Compress(in, 64 << 10, opt));
    EXPECT_EQ(system(("gzip -t < " + gz_path).c_str()), 0);
    // A pipeline's exit status is that of cmp, its last command, which is why gzip's own verdict
    // is taken separately with -t.
    EXPECT_EQ(system(("gzip -dc < " + gz_path + " | cmp -s - " + plain_path).c_str()), 0);
    unlink(gz_path.c_str());
  }
  unlink(plain_path.c_str());
}

TEST(GzipStreamWriter, FlushEmitsEverythingSoFar) {
  std::string out;
  GzipStreamWriter w([&out](std::string_view b) {
    out.append(b);
    return platform::Error();
  });
  // Two full blocks go to the pool and the remaining 37856 bytes stay pending, so Flush has to
  // deflate those itself and emit them after the pool's two.
  std::string in = Corpus(300000, 3);
  ASSERT_TRUE(w.Write(in).ok());
  ASSERT_TRUE(w.Flush().ok());
  // A sync-flushed prefix inflates to everything written so far.
  z_stream zs{};
  inflateInit2(&zs, 16 + 15);
  // The ten spare bytes let inflate stop for want of input, not of room, so surplus output would
  // show in total_out.
  std::string got(in.size() + 10, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(out.data());
  zs.avail_in = static_cast<uInt>(out.size());
  zs.next_out = reinterpret_cast<Bytef*>(got.data());
  zs.avail_out = static_cast<uInt>(got.size());
  int rc = inflate(&zs, Z_SYNC_FLUSH);
  EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR);
  EXPECT_EQ(zs.total_out, in.size());
  inflateEnd(&zs);
  ASSERT_TRUE(w.Write("tail").ok());
  ASSERT_TRUE(w.Close().ok());
  EXPECT_EQ(Inflate(out), in + "tail");
}

TEST(GzipStreamWriter, SinkErrorStopsTheStream) {
  int calls = 0;
  GzipStreamWriter w([&calls](std::string_view) {
    ++calls;
    return platform::Error::New("broken pipe");
  });
  std::string in = Corpus(kDeflateBlock * 10, 5);
  platform::Error err;
  // Write reports a sink error only once it retires a block, so the failure may surface several
  // writes later, or not before Close.
  for (size_t off = 0; off < in.size() && !err; off += 4096) {
    err = w.Write(std::string_view(in).substr(off, 4096));
  }
  if (!err) err = w.Close();
  EXPECT_EQ(err.message(), "broken pipe");
  EXPECT_EQ(w.Write("more").message(), "broken pipe");
  // The one call is the gzip header; after it fails, the stored error keeps the sink from being
  // called again.
  EXPECT_EQ(calls, 1);
}

TEST(GzipStreamWriter, ConcurrentStreamsShareThePool) {
  constexpr int kStreams = 6;
  std::vector<std::string> ins(kStreams), outs(kStreams);
  std::vector<std::thread> ts;
  for (int i = 0; i < kStreams; ++i) {
    ins[i] = Corpus(kDeflateBlock * 6 + static_cast<size_t>(i) * 777, static_cast<unsigned>(i));
    // i is captured by value because the loop goes on changing it; the vectors have their final
    // size already, so the references to their elements stay valid.
    ts.emplace_back([&, i] { outs[i] = Compress(ins[i], 50000); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(Inflate(outs[i]), ins[i]) << i;
}

// However a stream ends, it takes its blocks off the pool's count: a count
// left behind would hold every later stream to the narrow window.
TEST(GzipStreamWriter, EveryEndGivesItsBlocksBack) {
  // 40 blocks exceed kDeflateInFlightMax (32), so the writer has to wait for its oldest blocks
  // however many processors there are.
  const std::string in = Corpus(kDeflateBlock * 40 + 5, 11);
  const platform::Error broken = platform::Error::New("broken pipe");
  struct Case {
    const char* name;
    // Calls count from 1: the first carries the header and the next ones a block each, so 6 fails
    // on the fifth block's output.
    int fail_at;  // the sink's call that fails (0: none)
    bool flush;   // a Flush halfway
    bool close;
  };
  const Case cases[] = {
      {"closed", 0, false, true},
      {"flushed, then closed", 0, true, true},
      {"sink fails at once", 1, false, true},
      {"sink fails later", 6, false, true},
      {"abandoned", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      int calls = 0;
      GzipStreamWriter w(
          [&](std::string_view) { return ++calls == c.fail_at ? broken : platform::Error(); });
      constexpr size_t kStep = 64 * 1024;
      platform::Error err;
      for (size_t off = 0; off < in.size() && !err; off += kStep) {
        if (c.flush && off == 40 * kStep) err = w.Flush();  // halfway
        if (!err) err = w.Write(std::string_view(in).substr(off, kStep));
      }
      if (!err && c.close) err = w.Close();
      EXPECT_EQ(err.message(), c.fail_at > 0 ? "broken pipe" : "");
    }  // an abandoned stream's blocks may still be on the pool here
    // The destructor subtracts the blocks still in flight itself, without waiting for their jobs,
    // so the count is exact as soon as the writer is gone.
    EXPECT_EQ(DeflateBlocksOut(), 0u);
  }
}

TEST(GzipStreamWriter, AbandonedStreamIsSafe) {
  std::string in = Corpus(kDeflateBlock * 5, 9);
  {
    GzipStreamWriter w([](std::string_view) { return platform::Error(); });
    ASSERT_TRUE(w.Write(in).ok());
  }  // blocks may still be on the pool here
  // Queued jobs share ownership of their blocks and so can outlive the writer; this second stream
  // queues behind any that remain and shows the pool still works.
  EXPECT_EQ(Inflate(GzipCompress(in)), in);
}

}  // namespace
}  // namespace platform::http
