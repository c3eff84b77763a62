// API-style readers against a run in progress: they copy the volume, take
// snapshots and ask for chunks and changes without waiting for the run, and
// must only ever see no chunks or all of them, with progress that never goes
// back. Meant for ThreadSanitizer.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/worker.h"

namespace replicator::storage {
namespace {

TEST(ChecksumConcurrencyTest, ReadersSeeNoChunksOrAllOfThemThroughoutARun) {
  worker::InitWorkers();
  const int64_t chunk = 4096, count = 300;
  const std::string path = std::filesystem::temp_directory_path() /
                           ("checksum-concurrency-" + std::to_string(::getpid()));
  {
    std::vector<char> data(static_cast<size_t>(chunk * count));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 / 4096);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // A previous state with a different first checksum, so Changes has work.
  auto prev = std::make_shared<BlockVolume>();
  prev->Path = path;
  prev->PublishChunks(std::vector<DiskChunk>{{0, chunk, "different"}});

  auto vol = std::make_shared<BlockVolume>();
  vol->Path = path;
  vol->Name = "disk";
  vol->Size = chunk * count;
  vol->ChunkSize = chunk;
  vol->ChecksumAlgo = "xxhash";
  vol->SetPreviousState(prev);

  // Slow the reads a little so the readers overlap the whole run.
  SetChunkReadHookForTesting([](const std::string&, int64_t, int64_t) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return ReadFault{};
  });

  std::atomic<bool> finished{false};
  std::atomic<int> violations{0};
  std::atomic<int> observations{0};
  auto reader = [&](int kind) {
    int64_t lastPct = 0;
    while (!finished.load()) {
      size_t n = 0;
      int64_t pct = 0;
      switch (kind) {
        case 0: {
          BlockVolume copy(*vol);
          n = copy.Chunks()->size();
          pct = copy.GetChecksumStatus().Percentage;
          break;
        }
        case 1: {
          VolumeSnapshot s = vol->Snapshot();
          n = s.Chunks->size();
          pct = s.ChecksumStatus.Percentage;
          if (n != 0 && s.ChecksumStatus.Percentage != 100) ++violations;
          break;
        }
        case 2:
          n = vol->GetChunks(true)->size();
          pct = vol->Percentage();
          break;
        default: {
          pct = vol->Percentage();
          auto r = vol->Changes();
          if (r.ok()) n = static_cast<size_t>(count);  // only complete lists compare
          break;
        }
      }
      if (n != 0 && n != static_cast<size_t>(count)) ++violations;
      if (pct < lastPct) ++violations;
      lastPct = pct;
      ++observations;
    }
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; ++k) readers.emplace_back(reader, k);
  auto r = vol->ComputeChunks();
  finished = true;
  for (auto& t : readers) t.join();
  SetChunkReadHookForTesting(nullptr);
  std::filesystem::remove(path);

  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_GT(observations.load(), 100);
  EXPECT_EQ(vol->Chunks()->size(), static_cast<size_t>(count));
  auto changes = vol->Changes();
  ASSERT_TRUE(changes.ok()) << changes.error().message();
  EXPECT_EQ(changes->size(), static_cast<size_t>(count)) << "first differs, the rest are new";
}

}  // namespace
}  // namespace replicator::storage
