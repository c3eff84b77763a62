// Checksumming runs over regular files standing in for devices: chunk
// layout, digests checked against OpenSSL and libxxhash directly, progress,
// every failure path (read faults staged through the read seam), and the
// buffer pool's bound.
#include "vantor-replicator/storage/checksum.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/format.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/testing_util.h"
#include "vantor-replicator/worker/worker.h"

namespace replicator::storage {
namespace {

using testing_util::StderrCapture;

// Runs OpenSSL's one-shot SHA256 and prints each byte as two lowercase digits. The zero padding
// matters: byte 0x0a must give "0a", or the text would fall short of 64 characters and never
// match.
std::string sha256Hex(const uint8_t* p, size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, n, d);
  std::string out;
  for (unsigned char c : d) out += platform::Sprintf("%02x", c);
  return out;
}

// Seed 0 and plain decimal text are part of the expected form; another seed or hex output would
// match none of the chunk checksums.
std::string xxh64Dec(const uint8_t* p, size_t n) {
  return std::to_string(static_cast<unsigned long long>(XXH64(p, n, 0)));
}

// Hashes the len bytes at off straight from memory. The range must lie inside data, as nothing
// here checks it, and any name but "sha256" selects xxhash, so pass only the two supported names.
std::string independentDigest(const std::string& algo, const std::vector<uint8_t>& data,
                              int64_t off, int64_t len) {
  const uint8_t* p = data.data() + off;
  return algo == "sha256" ? sha256Hex(p, len) : xxh64Dec(p, len);
}

// Gives each test its own scratch directory of regular files that play the devices, with helpers
// to fill one and to describe it as a volume.
class ChecksumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { worker::InitWorkers(); }

  void SetUp() override {
    // The process id keeps parallel test processes apart, the test name keeps tests of one process
    // apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("checksum-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left behind by a killed run may still hold files.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // The hook is process-wide and the lambdas capture locals of the test by reference. Clearing
    // it here also covers tests that leave early through an ASSERT, so no later run calls into a
    // dead stack frame.
    SetChunkReadHookForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // A file of size pseudo-random bytes (seeded by size), returned as well.
  std::vector<uint8_t> makeDevice(const std::string& name, int64_t size) {
    std::vector<uint8_t> data(static_cast<size_t>(size));
    // The seed depends on the size alone, so asking for the same size again rewrites identical
    // bytes; size 1000 gives seed 7919001.
    std::mt19937_64 rng(static_cast<uint64_t>(size) * 7919 + 1);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    writeDevice(name, data);
    return data;
  }
  // Kept void because ASSERT macros need that. A fatal failure returns from this helper only, and
  // the calling test goes on. Mode "wb" truncates, so a smaller device can replace a larger one
  // under the same name.
  void writeDevice(const std::string& name, const std::vector<uint8_t>& data) {
    FILE* f = std::fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // data() of an empty vector may be null, so nothing is written and the file stays empty.
    if (!data.empty()) {
      ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size());
    }
    std::fclose(f);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // The size is taken as given and not compared with the file, which lets a test describe a device
  // that grew or shrank after it was probed.
  std::shared_ptr<BlockVolume> volume(const std::string& name, int64_t size, int64_t chunkSize,
                                      const std::string& algo) {
    auto v = std::make_shared<BlockVolume>();
    v->Path = path(name);
    v->Name = name;
    v->Size = size;
    v->ChunkSize = chunkSize;
    v->ChecksumAlgo = algo;
    return v;
  }

  std::filesystem::path dir_;
};

// ---- successful runs ----

struct LayoutCase {
  const char* label;
  int64_t size;
  int64_t chunk;
  // Expected chunk lengths in device order; they add up to size.
  std::vector<int64_t> lengths;
};

TEST_F(ChecksumTest, ChunkLayoutAndDigestsMatchAnIndependentComputation) {
  const std::vector<LayoutCase> cases = {
      {"exact multiple", 3 * 65536, 65536, {65536, 65536, 65536}},
      {"one byte more", 3 * 65536 + 1, 65536, {65536, 65536, 65536, 1}},
      {"smaller than a chunk", 1000, 65536, {1000}},
      {"one byte", 1, 4096, {1}},
  };
  for (const char* algo : {"sha256", "xxhash"}) {
    for (const LayoutCase& c : cases) {
      SCOPED_TRACE(std::string(algo) + ": " + c.label);
      auto data = makeDevice("disk", c.size);
      auto vol = volume("disk", c.size, c.chunk, algo);
      auto r = vol->ComputeChunks();
      ASSERT_TRUE(r.ok()) << r.error().message();
      const auto& chunks = **r;
      // Fatal on purpose: the loop below indexes c.lengths with the positions of chunks.
      ASSERT_EQ(chunks.size(), c.lengths.size());
      // Running sum of the expected lengths: for 196609 bytes in chunks of 65536 it takes the
      // values 0, 65536, 131072 and 196608, the last chunk holding a single byte.
      int64_t off = 0;
      for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].Offset, off) << "chunk " << i;
        EXPECT_EQ(chunks[i].Length, c.lengths[i]) << "chunk " << i;
        EXPECT_EQ(chunks[i].Checksum, independentDigest(algo, data, off, c.lengths[i]))
            << "chunk " << i;
        off += c.lengths[i];
      }
      EXPECT_EQ(*vol->Chunks(), chunks) << "the returned list is the published one";
      ChecksumStatus st = vol->GetChecksumStatus();
      EXPECT_EQ(st.Status, "idle");
      EXPECT_EQ(st.TotalChunks, static_cast<int64_t>(c.lengths.size()));
      EXPECT_EQ(st.CompletedChunks, static_cast<int64_t>(c.lengths.size()));
      EXPECT_EQ(st.Percentage, 100);
      EXPECT_FALSE(st.ErrorMessage.has_value());
    }
  }
}

TEST_F(ChecksumTest, DigestTextForms) {
  // 5000 bytes in chunks of 4096 give one full chunk and one of 904, so both text forms are
  // checked on a partial chunk too.
  auto data = makeDevice("disk", 5000);
  auto sha = volume("disk", 5000, 4096, "sha256");
  auto xx = volume("disk", 5000, 4096, "xxhash");
  auto rs = sha->ComputeChunks();
  auto rx = xx->ComputeChunks();
  ASSERT_TRUE(rs.ok() && rx.ok());
  for (const DiskChunk& c : **rs) EXPECT_THAT(c.Checksum, ::testing::MatchesRegex("[0-9a-f]{64}"));
  for (const DiskChunk& c : **rx) {
    // Decimal without leading zeros. The largest 64-bit value, 18446744073709551615, has 20
    // digits, hence one leading digit and up to 19 more.
    EXPECT_THAT(c.Checksum, ::testing::MatchesRegex("[1-9][0-9]{0,19}|0"));
  }
}

TEST_F(ChecksumTest, ShortReadsStillFillEveryChunk) {
  const int64_t chunk = 65536, size = 2 * chunk + 300;
  auto data = makeDevice("disk", size);
  std::atomic<int> reads{0};
  SetChunkReadHookForTesting([&](const std::string&, int64_t, int64_t) {
    ++reads;
    return ReadFault{0, 1000};  // every request returns at most 1000 bytes
  });
  auto vol = volume("disk", size, chunk, "sha256");
  auto r = vol->ComputeChunks();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->size(), 3u);
  EXPECT_EQ((**r)[0].Length, chunk);
  // The second chunk is the telling one: its digest is right only if the first was filled to
  // exactly 65536 bytes before the next began.
  EXPECT_EQ((**r)[1].Checksum, independentDigest("sha256", data, chunk, chunk));
  EXPECT_EQ((**r)[2].Length, 300);
  // A full chunk takes 66 requests (65 of 1000 bytes and one of 536) and the 300-byte tail one
  // more, so 133 at least.
  EXPECT_GT(reads.load(), 130) << "each chunk took many requests";
}

TEST_F(ChecksumTest, ProgressCountsChunksHandedOut) {
  const int64_t chunk = 4096;
  makeDevice("disk", 3 * chunk);
  auto vol = volume("disk", 3 * chunk, chunk, "sha256");
  std::vector<int64_t> seen;
  // The hook runs before each read: it sees the progress after the chunks
  // handed out so far (the fourth read finds the end of the device).
  SetChunkReadHookForTesting([&](const std::string&, int64_t, int64_t) {
    seen.push_back(vol->Percentage());
    return ReadFault{};
  });
  ASSERT_TRUE(vol->ComputeChunks().ok());
  // Percentages round down: 1 of 3 is 33, 2 of 3 is 66. The exact sequence relies on the default
  // of one request at a time, since with two in flight a read could start before the earlier chunk
  // is counted.
  EXPECT_THAT(seen, ::testing::ElementsAre(0, 33, 66, 100));
  EXPECT_EQ(vol->Percentage(), 100);
}

TEST_F(ChecksumTest, ZeroChunkIsNotConfusedWithANearlyZeroOne) {
  const int64_t chunk = 8192;
  std::vector<uint8_t> data(3 * chunk, 0);
  // Index 16383, the last byte before chunk 2 starts at 16384. A zero test that stopped early
  // would wrongly drop this chunk.
  data[2 * chunk - 1] = 1;  // chunk 1: zeros but for its last byte
  data[2 * chunk + 5] = 7;  // chunk 2: something early
  writeDevice("disk", data);
  for (const char* algo : {"sha256", "xxhash"}) {
    SCOPED_TRACE(algo);
    auto vol = volume("disk", 3 * chunk, chunk, algo);
    ASSERT_TRUE(vol->ComputeChunks().ok());
    // Passing true leaves out the all-zero chunk 0, so the kept list starts at offset 8192 and
    // positions in it no longer equal chunk numbers.
    ChunkList kept = vol->GetChunks(true);
    ASSERT_EQ(kept->size(), 2u);
    EXPECT_EQ((*kept)[0].Offset, chunk);
    EXPECT_EQ((*kept)[0].Checksum, independentDigest(algo, data, chunk, chunk));
    EXPECT_EQ((*kept)[1].Offset, 2 * chunk);
  }
}

TEST_F(ChecksumTest, DeviceThatShrankAfterProbingLeavesUnreadEntriesEmpty) {
  const int64_t chunk = 4096;
  auto data = makeDevice("disk", 2 * chunk);
  auto vol = volume("disk", 4 * chunk, chunk, "xxhash");  // probed larger
  auto r = vol->ComputeChunks();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ((*r)->size(), 4u);
  EXPECT_EQ((**r)[1].Checksum, independentDigest("xxhash", data, chunk, chunk));
  // The list is sized from the probed 16384 bytes, 4 entries, but the file ends at 8192. Entries 2
  // and 3 keep their default value, and the run still counts as a success.
  EXPECT_EQ((**r)[2], DiskChunk{});
  EXPECT_EQ((**r)[3], DiskChunk{});
  EXPECT_EQ(vol->Status(), "idle");
}

// ---- failed runs ----

void expectFailed(const BlockVolume& vol, const std::string& message) {
  ChecksumStatus st = vol.GetChecksumStatus();
  EXPECT_EQ(st.Status, "error");
  // ErrorMessage is optional, and an unset one compares unequal to any string, so a missing
  // message fails here as well.
  EXPECT_EQ(st.ErrorMessage, message);
  EXPECT_TRUE(vol.Chunks()->empty());
}

TEST_F(ChecksumTest, RecordsThatCannotBeChecksummed) {
  // The file exists and is readable, so apart from the missing node the cases fail because of the
  // volume's fields and not because of the disk.
  makeDevice("disk", 100);
  struct Case {
    const char* label;
    std::string path;
    int64_t size, chunk;
    std::string algo, message;
  };
  const std::string p = path("disk");
  const std::vector<Case> cases = {
      {"no path", "", 100, 4096, "sha256", "disk path not set. Uninitialized struct?"},
      {"no algorithm", p, 100, 4096, "", "Volume not properly initialized"},
      {"zero chunk size", p, 100, 0, "sha256", "Volume not properly initialized"},
      {"negative chunk size", p, 100, -4096, "xxhash", "Volume not properly initialized"},
      {"zero size", p, 0, 4096, "sha256",
       "Disk size is zero for \"" + p + "\". Uninitialized struc?"},
      {"chunk size above the limit", p, 100, config::kMaxChunkSize + 1, "sha256",
       platform::Sprintf("chunk size %lld of %s is above the largest allowed chunk size %lld",
                         (long long)config::kMaxChunkSize + 1, p.c_str(),
                         (long long)config::kMaxChunkSize)},
      {"missing node", path("gone"), 100, 4096, "sha256",
       "open " + path("gone") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto vol = volume("disk", c.size, c.chunk, c.algo);
    // Replaces the path that volume() derived from the name; the cases need an empty one and one
    // that does not exist.
    vol->Path = c.path;
    auto r = vol->ComputeChunks();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(errors::IsOperationInterrupted(r.error()));
    expectFailed(*vol, c.message);
  }
}

TEST_F(ChecksumTest, UnsupportedAlgorithmFailsTheRunWithoutChunks) {
  makeDevice("disk", 5 * 4096);
  // Algorithm names are case-sensitive: "sha256" works, "SHA256" is refused.
  auto vol = volume("disk", 5 * 4096, 4096, "SHA256");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "selected hash method (SHA256) is not supported");
  expectFailed(*vol, "selected hash method (SHA256) is not supported");
}

TEST_F(ChecksumTest, UnsupportedAlgorithmTakenOverFromTheStateFile) {
  makeDevice("disk", 3 * 4096);
  auto state =
      ParseStateFile(R"([{"device-path": ")" + path("disk") +
                     R"(", "size": 12288, "chunk-size": 4096, "checksum-algorithm": "md5"}])");
  ASSERT_TRUE(state.ok()) << state.error().message();
  ASSERT_EQ(state->size(), 1u);
  // Chunk size 0 and an empty algorithm leave both open for SetDefaults, which prefers the
  // previous state over the configuration: md5 wins over sha256 although it cannot be computed.
  auto vol = volume("disk", 3 * 4096, 0, "");
  vol->SetPreviousState(std::make_shared<const BlockVolume>((*state)[0]));
  config::Config cfg;
  cfg.ChunkSize = 65536;
  cfg.HashAlgo = "sha256";
  vol->SetDefaults(cfg);
  ASSERT_EQ(vol->ChecksumAlgo, "md5");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  expectFailed(*vol, "selected hash method (md5) is not supported");
  // 12288 / 4096 is 3, while the configured 65536 would give 1. The total is set even though the
  // run fails.
  EXPECT_EQ(vol->GetChecksumStatus().TotalChunks, 3) << "counted with the state file's chunk size";
}

TEST_F(ChecksumTest, ReadErrorWithTheNodePresent) {
  const int64_t chunk = 4096;
  makeDevice("disk", 4 * chunk);
  SetChunkReadHookForTesting([&](const std::string&, int64_t off, int64_t) {
    return off == 2 * chunk ? ReadFault{EIO, -1} : ReadFault{};
  });
  auto vol = volume("disk", 4 * chunk, chunk, "sha256");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  const std::string want =
      platform::Sprintf("failed to read disk at pos %lld: read %s: input/output error",
                        2 * static_cast<long long>(chunk), path("disk").c_str());
  EXPECT_EQ(r.error().message(), want);
  EXPECT_FALSE(errors::IsOperationInterrupted(r.error()));
  expectFailed(*vol, want);
  // Chunks 0 and 1 were handed out before the read at 8192 failed, so 2 of 4 is 50 percent, while
  // the chunk list itself is empty.
  ChecksumStatus st = vol->GetChecksumStatus();
  EXPECT_EQ(st.CompletedChunks, 2) << "progress keeps what it reached";
  EXPECT_EQ(st.Percentage, 50);
}

TEST_F(ChecksumTest, ReadErrorAfterTheNodeVanished) {
  const int64_t chunk = 4096;
  makeDevice("disk", 4 * chunk);
  const std::string p = path("disk");
  SetChunkReadHookForTesting([&](const std::string& dev, int64_t off, int64_t) {
    if (off != chunk) return ReadFault{};
    ::unlink(dev.c_str());
    // The node is already unlinked when the error comes back, so the path no longer exists once
    // the run handles the failure. That run must end as an interruption, unlike the read error on
    // a node still present.
    return ReadFault{ENODEV, -1};
  });
  // Must exist before the run starts, or the log line would be missed.
  StderrCapture log;
  auto vol = volume("disk", 4 * chunk, chunk, "xxhash");
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Device " + p + " disappeared");
  EXPECT_TRUE(errors::IsOperationInterrupted(r.error()));
  expectFailed(*vol, "Device " + p + " disappeared");
  EXPECT_EQ(log.CountLines("device " + p + " disappeared while computing chunks"), 1) << log.Text();
}

TEST_F(ChecksumTest, DeviceLargerThanProbedFailsInsteadOfOverrunningTheList) {
  const int64_t chunk = 4096;
  makeDevice("disk", 3 * chunk + 10);
  // 8192 probed bytes give a list of 2 entries, while the file holds 12298 bytes, so the third
  // chunk read has no entry to go to.
  auto vol = volume("disk", 2 * chunk, chunk, "sha256");  // probed smaller
  auto r = vol->ComputeChunks();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "device " + path("disk") + " holds more than the 2 chunks of its probed size 8192");
  expectFailed(*vol, r.error().message());
}

TEST_F(ChecksumTest, LateResultsOfAFailedRunAreDropped) {
  // Many chunks in flight when the read fails: the run returns at once and
  // the results still arriving must not reach the volume.
  const int64_t chunk = 4096, n = 64;
  makeDevice("disk", n * chunk);
  SetChunkReadHookForTesting([&](const std::string&, int64_t off, int64_t) {
    // Only the last of the 64 chunks fails, so the 63 before it have been read and some may still
    // be queued or being hashed.
    return off == (n - 1) * chunk ? ReadFault{EIO, -1} : ReadFault{};
  });
  auto vol = volume("disk", n * chunk, chunk, "sha256");
  ASSERT_FALSE(vol->ComputeChunks().ok());
  // Results that must not land give no event to wait for: a while is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(vol->Chunks()->empty());
  EXPECT_EQ(vol->Status(), "error");
  // The workers are unharmed: the next run succeeds.
  SetChunkReadHookForTesting(nullptr);
  auto again = volume("disk", n * chunk, chunk, "sha256");
  ASSERT_TRUE(again->ComputeChunks().ok());
}

// ---- memory ----

TEST(ChunkBufferPoolTest, SlotsBoundTheBuffersAndIdleOnesAreFreedAfterTheRun) {
  ChunkBufferPool pool(2);
  // Announces the size first: idle buffers are kept only as far as a run in progress needs them.
  pool.BeginRun(1000);
  auto a = pool.Acquire(1000);
  auto b = pool.Acquire(1000);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = pool.Acquire(1000);
    got = true;
  });
  // A buffer that must not be handed out gives no event to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load()) << "a third buffer while two are out";
  // Taken before the reset, since the address is needed later to recognise the same memory.
  uint8_t* mem = a.data();
  // Has to come before the join: the thread is waiting for this slot, and joining first would hang
  // forever.
  a.Reset();
  t.join();
  EXPECT_TRUE(got.load());
  // The thread's buffer went back to the pool when its lambda ended, so it is idle by now. A
  // 1000-byte buffer serves the 500-byte request: size() reports what was asked for, while
  // BytesHeld counts full capacity, 1000 here plus 1000 in b.
  auto d = pool.Acquire(500);
  EXPECT_EQ(d.data(), mem) << "a returned buffer is reused";
  EXPECT_EQ(d.size(), 500u);
  EXPECT_EQ(pool.BytesHeld(), 2000u);
  EXPECT_EQ(pool.PeakBytesHeld(), 2000u);
  d.Reset();
  b.Reset();
  pool.EndRun(1000);
  EXPECT_EQ(pool.BytesHeld(), 0u) << "no run in progress keeps no memory";
}

TEST(ChunkBufferPoolTest, LargerRequestReplacesASmallIdleBuffer) {
  ChunkBufferPool pool(1);
  pool.BeginRun(100);
  // Taken and returned at once, only to leave a 100-byte buffer idle in the single slot.
  pool.Acquire(100).Reset();
  pool.BeginRun(4000);
  auto big = pool.Acquire(4000);
  // The small buffer is too short to reuse and must be freed, otherwise the pool would hold 4100
  // bytes.
  EXPECT_EQ(pool.BytesHeld(), 4000u) << "the slot holds one buffer, not two";
  big.Reset();
  // The run of 100 is still in progress, and the idle 4000-byte buffer exceeds what it needs, so
  // it goes now and not at the last EndRun.
  pool.EndRun(4000);
  EXPECT_EQ(pool.BytesHeld(), 0u) << "larger than any run in progress needs";
  pool.EndRun(100);
}

TEST_F(ChecksumTest, RunsStayWithinTheBufferBound) {
  const int64_t chunk = 65536, n = 200;
  makeDevice("disk", n * chunk);
  std::vector<std::shared_ptr<BlockVolume>> vols;
  for (int i = 0; i < 2; ++i) vols.push_back(volume("disk", n * chunk, chunk, "sha256"));
  // Both runs read the same file and draw on the one process-wide pool, so they compete for its
  // slots.
  std::thread t([&] { ASSERT_TRUE(vols[1]->ComputeChunks().ok()); });
  ASSERT_TRUE(vols[0]->ComputeChunks().ok());
  t.join();
  EXPECT_EQ(*vols[0]->Chunks(), *vols[1]->Chunks());
  // With 8 logical processors there are 18 slots, so 1179648 bytes at most, against 13107200 bytes
  // in the file.
  const size_t bound = ChunkPool().Slots() * static_cast<size_t>(chunk);
  EXPECT_EQ(ChunkPool().Slots(), 2 * static_cast<size_t>(worker::state::LogicalProcessors()) + 2);
  // The peak covers the whole life of the process, earlier tests included. It fits because no run
  // in these tests gets buffers above 65536 bytes; a test with larger chunks could push the peak
  // past this bound.
  EXPECT_LE(ChunkPool().PeakBytesHeld(), bound);
  EXPECT_EQ(ChunkPool().BytesHeld(), 0u);
}

}  // namespace
}  // namespace replicator::storage
