// Hashing workers and the chunking loop.
#include "vantor-replicator/worker/worker.h"

#include <openssl/sha.h>
#include <unistd.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/base/format.h"
#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/worker/testing_util.h"

namespace replicator::worker {
namespace {

using testing_util::StderrCapture;
using testing_util::WaitUntil;

// Works out the expected hash directly with OpenSSL, independent of the worker's own path. "%02x"
// keeps leading zeros, so a byte of 7 gives "07" and the result has 64 digits.
std::string sha256Hex(const uint8_t* p, size_t n) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(p, n, d);
  std::string out;
  for (unsigned char c : d) out += platform::Sprintf("%02x", c);
  return out;
}

// ---- hashingWorker ----

TEST(HashingWorkerTest, HashesEachJobAndGivesItsBufferBackBeforeDelivering) {
  // Both workers take jobs from this one queue, so either may answer a given case. The checks
  // therefore rely on what the response carries, not on who sent it.
  state::JobQueue queue(4);
  StderrCapture log;
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) {
    // i is captured by value because the loop changes it while the new thread may not have read it
    // yet.
    workers.emplace_back([&, i] { hashingWorker(&queue).doWork(platform::Sprintf("t-%d", i)); });
  }

  std::vector<uint8_t> data(10000);
  // Gives neighbouring bytes different values: 7, 38, 69 and so on, wrapping at 256, so byte 9 is
  // 286 - 256 = 30. Hashing the wrong range would then change the result.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31 + 7);
  struct Case {
    const char* algo;
    int64_t byteCount;  // of a 10000-byte buffer
    std::string hash, error;
  };
  // The 123-byte case shows that only ByteCount bytes are hashed, not the whole buffer. xxhash
  // results are the 64-bit value with seed 0 in decimal, and zero bytes still have a valid hash.
  // An unsupported or empty method name gives an error and an empty hash.
  const std::vector<Case> cases = {
      {"sha256", 10000, sha256Hex(data.data(), 10000), ""},
      {"sha256", 123, sha256Hex(data.data(), 123), ""},
      {"xxhash", 10000, std::to_string((unsigned long long)XXH64(data.data(), 10000, 0)), ""},
      {"xxhash", 0, std::to_string((unsigned long long)XXH64(nullptr, 0, 0)), ""},
      {"md5", 10000, "", "selected hash method (md5) is not supported"},
      {"", 10, "", "selected hash method () is not supported"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(std::string(c.algo) + " " + std::to_string(c.byteCount));
    // Shared by the release function and the reply, both of which are handed over with the job and
    // may run on a worker thread.
    auto released = std::make_shared<std::atomic<bool>>(false);
    auto mem = state::AllocateChunkMemory(data.size());
    std::memcpy(mem.get(), data.data(), data.size());
    state::HashPayload job;
    job.Chunk = state::ChunkBuffer(std::move(mem), data.size(), data.size(),
                                   [released](state::ChunkMemory, size_t) { *released = true; });
    job.ByteCount = c.byteCount;
    job.Algorithm = c.algo;
    // The offset of 40 keeps Idx apart from the case number and from a default of zero: case 2 is
    // sent with Idx 42 and Offset 20000, and both must come back unchanged.
    job.Idx = static_cast<int64_t>(i) + 40;
    job.Offset = static_cast<int64_t>(i) * 10000;
    // The collector notes whether the buffer was already given back.
    auto results = std::make_shared<platform::sync::Chan<std::pair<bool, state::HashResponse>>>(1);
    job.Response = state::Reply([results, released](state::HashResponse r) {
      // The flag is read at the moment of delivery. Reading it after Recv() would also pass if the
      // buffer were released a little later.
      results->Send({released->load(), std::move(r)});
    });
    ASSERT_TRUE(queue.Send(std::move(job)));
    auto got = results->Recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->first) << "buffer still held when the result was delivered";
    const state::HashResponse* r = &got->second;
    EXPECT_EQ(r->Hash, c.hash);
    EXPECT_EQ(r->Error.message(), c.error);
    EXPECT_EQ(r->Idx, static_cast<int64_t>(i) + 40);
    EXPECT_EQ(r->Offset, static_cast<int64_t>(i) * 10000);
    // The length is reported for failed jobs too, so a collector can tell which range an error
    // belongs to.
    EXPECT_EQ(r->Length, c.byteCount);
  }
  // A job dropped unhashed still answers its collector, with a failure.
  {
    // Declared outside the inner block because the reply is made when job is destroyed at that
    // block's end.
    std::optional<state::HashResponse> dropped;
    {
      state::HashPayload job;
      job.Response = state::Reply([&](state::HashResponse r) { dropped = std::move(r); });
    }
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->Error.message(), "hashing job dropped");
  }
  // Closing the queue is what lets doWork() return; without it the joins below would wait forever.
  // Once both are joined, their start lines have been written.
  queue.Close();
  for (auto& t : workers) t.join();
  EXPECT_EQ(log.CountLines("Starting hashing worker t-0"), 1) << log.Text();
  EXPECT_EQ(log.CountLines("Starting hashing worker t-1"), 1) << log.Text();
}

// ---- ChunkingLoop ----

class ChunkingLoopTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite, not before each one.
  static void SetUpTestSuite() { InitWorkers(); }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("chunking-loop-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  // The loop thread holds pointers to registry_ and stop_, so it must be joined before the fixture
  // goes. joinable() is false when a test has joined it already or never started it.
  void TearDown() override {
    stop_.Set();
    if (loop_.joinable()) loop_.join();
    storage::SetChunkReadHookForTesting(nullptr);
    std::filesystem::remove_all(dir_);
  }

  // Writes a plain file to stand in for a device, filled with the first letter of its name, and
  // registers it. With chunks of 4096 bytes, a size of 3 * 4096 gives three chunks and 4097 gives
  // two, the second of one byte. A running loop may pick the volume up as soon as Add returns.
  std::shared_ptr<storage::BlockVolume> addVolume(const std::string& name, int64_t size,
                                                  const std::string& algo) {
    std::string p = (dir_ / name).string();
    std::vector<char> data(static_cast<size_t>(size), static_cast<char>(name[0]));
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    auto v = std::make_shared<storage::BlockVolume>();
    v->Path = p;
    v->Name = name;
    v->Size = size;
    v->ChunkSize = 4096;
    v->ChecksumAlgo = algo;
    EXPECT_TRUE(registry_.Add(v).ok());
    return v;
  }
  // The options are copied into the thread, but the registry and stop event they point to stay in
  // the fixture. The 20 ms period sets the scale for the tests' waits: 200 ms covers about ten
  // passes.
  void startLoop() {
    ChunkingLoopOptions opts;
    opts.registry = &registry_;
    opts.period = std::chrono::milliseconds(20);
    opts.stop = &stop_;
    loop_ = std::thread([opts] { ChunkingLoop(opts); });
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
  storage::volumeRegistry registry_;
  platform::sync::Event stop_;
  std::thread loop_;
};

TEST_F(ChunkingLoopTest, AtMostTwoRunsAtATimeAndWaitingVolumesFollow) {
  // Each run stops at its first read until the test lets it go on.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<platform::sync::Event>> gates;
  std::vector<std::string> started;
  storage::SetChunkReadHookForTesting([&](const std::string& dev, int64_t off, int64_t) {
    std::shared_ptr<platform::sync::Event> gate;
    // Only the read at offset 0 marks the start of a run; later chunks find no gate and pass
    // straight through.
    if (off == 0) {
      std::lock_guard lk(mu);
      started.push_back(dev);
      gate = gates.emplace(dev, std::make_shared<platform::sync::Event>()).first->second;
    }
    // Waits after mu has been released. Holding it here would keep the second run from recording
    // its start and release() from opening the gate, and the test would hang.
    if (gate) gate->Wait();
    // A default ReadFault lets the real read go ahead.
    return storage::ReadFault{};
  });
  auto startedCount = [&] {
    std::lock_guard lk(mu);
    return started.size();
  };
  auto release = [&](const std::string& dev) {
    std::lock_guard lk(mu);
    // at() requires that the run has started, since its gate is made at its first read.
    gates.at(dev)->Set();
  };

  StderrCapture log;
  std::vector<std::shared_ptr<storage::BlockVolume>> vols;
  for (const char* n : {"a", "b", "c"}) vols.push_back(addVolume(n, 3 * 4096, "sha256"));
  startLoop();
  ASSERT_TRUE(WaitUntil([&] { return startedCount() == 2; }));
  // Ten passes of the loop: a third run that must not start gives no event
  // to wait for.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(startedCount(), 2u) << "a third run while two are in progress";
  // Which two volumes start first is not fixed, so the test releases whichever was recorded first
  // instead of naming one.
  std::string first;
  {
    std::lock_guard lk(mu);
    first = started[0];
  }
  release(first);
  // One finished run makes room for exactly the one volume still waiting.
  ASSERT_TRUE(WaitUntil([&] { return startedCount() == 3; }));
  {
    std::lock_guard lk(mu);
    // A start and its gate are recorded under the same lock, so with three starts counted all
    // three gates exist.
    for (auto& [dev, gate] : gates) gate->Set();
  }
  // A run's end is logged after its chunks are published.
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& v : vols) {
      if (!v->HasChunks() || v->Status() != "idle") return false;
      if (log.CountLines("Done chunking " + v->Name) == 0) return false;
    }
    return true;
  }));
  for (auto& v : vols) {
    EXPECT_EQ(v->Chunks()->size(), 3u);
    EXPECT_EQ(log.CountLines("Starting chunker for " + v->Path), 1) << log.Text();
    EXPECT_EQ(log.CountLines("Done chunking " + v->Name), 1) << log.Text();
  }
}

// Each volume meets the loop in a different state: bad is eligible but its method is unknown, done
// has chunks, failed has a status other than idle, and late arrives while the loop runs. Only bad
// and late may be run, each once.
TEST_F(ChunkingLoopTest, PicksOnlyIdleVolumesWithoutChunksAndNeverRetriesAFailure) {
  StderrCapture log;
  auto bad = addVolume("bad", 2 * 4096, "md5");
  auto done = addVolume("done", 2 * 4096, "sha256");
  // Published before the loop starts; otherwise a pass could find the volume idle and without
  // chunks and begin a run.
  done->PublishChunks(std::vector<storage::DiskChunk>{{0, 4096, "x"}, {4096, 4096, "y"}});
  auto failed = addVolume("failed", 2 * 4096, "sha256");
  failed->UpdateChecksumStatus([](storage::ChecksumStatus& s) { s.Status = "error"; });
  startLoop();
  ASSERT_TRUE(WaitUntil([&] { return bad->Status() == "error"; }));
  // A volume registered later is picked up by a later pass.
  auto late = addVolume("late", 4096 + 1, "xxhash");
  ASSERT_TRUE(WaitUntil([&] { return late->HasChunks(); }));
  // Each run's end is logged after its volume says so.
  ASSERT_TRUE(WaitUntil([&] {
    return log.CountLines("Done chunking late") == 1 &&
           log.CountLines(
               "Volume chunker for bad exited with error: "
               "\"selected hash method (md5) is not supported\"") == 1;
  })) << log.Text();
  // More passes, each of which must not run a chunker again (no event to
  // wait for: a while is given).
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop_.Set();
  // With the loop joined no further pass can begin, so the counts below can no longer grow.
  loop_.join();

  EXPECT_EQ(log.CountLines("Starting chunker for " + bad->Path), 1) << log.Text();
  EXPECT_EQ(log.CountLines("Volume chunker for bad exited with error: "
                           "\"selected hash method (md5) is not supported\""),
            1)
      << log.Text();
  EXPECT_EQ(log.CountLines("Starting chunker for " + done->Path), 0);
  EXPECT_EQ(log.CountLines("Starting chunker for " + failed->Path), 0);
  EXPECT_EQ(log.CountLines("Starting chunker for " + late->Path), 1);
  EXPECT_EQ(log.CountLines("Done chunking late"), 1);
  // Each run also says what it reads, and at its end how far it got and how fast.
  EXPECT_EQ(log.CountLines("checksum run of late started: 4097 bytes, 2 chunks of 4096 bytes, "
                           "xxhash"),
            1)
      << log.Text();
  // Times and rates differ from run to run, so only their form is checked; the chunk and byte
  // totals are exact.
  EXPECT_THAT(log.Text(), ::testing::ContainsRegex("checksum run of late done: 2 chunks, 4097 "
                                                   "bytes in [0-9]+\\.[0-9] s \\([0-9]+\\.[0-9] "
                                                   "MiB/s\\)\n"));
  EXPECT_EQ(log.CountLines("checksum run of bad started: 8192 bytes, 2 chunks of 4096 bytes, md5"),
            1)
      << log.Text();
  // How many chunks were finished when the failure was noticed is not fixed, so any digit is
  // accepted.
  EXPECT_THAT(log.Text(), ::testing::ContainsRegex("checksum run of bad failed after [0-9] of 2 "
                                                   "chunks, [0-9]+ bytes in [0-9]+\\.[0-9] s "));
  EXPECT_THAT(*done->Chunks(), ::testing::SizeIs(2));
  EXPECT_EQ(late->Chunks()->size(), 2u);
}

// Holds the run at its first read, takes the volume out of the registry, then lets the run go on.
// Only Delete is called, not the MarkRemoved with which the watcher tells a run to stop, so the
// run is expected to finish and publish.
TEST_F(ChunkingLoopTest, RemovedVolumeIsStillChecksummedByItsRun) {
  std::shared_ptr<platform::sync::Event> gate = std::make_shared<platform::sync::Event>();
  std::atomic<bool> reading{false};
  storage::SetChunkReadHookForTesting([&](const std::string&, int64_t off, int64_t) {
    if (off == 0) {
      reading = true;
      gate->Wait();
    }
    return storage::ReadFault{};
  });
  auto v = addVolume("gone", 3 * 4096, "sha256");
  startLoop();
  // Makes sure the run is under way before the removal; a volume deleted earlier might never be
  // picked up.
  ASSERT_TRUE(WaitUntil([&] { return reading.load(); }));
  registry_.Delete("gone");
  gate->Set();
  ASSERT_TRUE(WaitUntil([&] { return v->HasChunks(); }));
  EXPECT_EQ(v->Status(), "idle");
}

}  // namespace
}  // namespace replicator::worker
