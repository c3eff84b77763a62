// The registry and a volume's publication under concurrent use: a run holds
// the volume's lock and updates its status and chunk list while readers copy,
// encode and query it and the registry changes around it. Worth running under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vantor-replicator/storage/registry.h"

namespace replicator::storage {
namespace {

constexpr int64_t kChunks = 2000;

std::vector<DiskChunk> MakeChunks() {
  std::vector<DiskChunk> out;
  for (int64_t i = 0; i < kChunks; ++i) out.push_back({i * 4096, 4096, std::to_string(i)});
  return out;
}

TEST(RegistryConcurrencyTest, ReadersNeverWaitAndSeeConsistentRecords) {
  volumeRegistry reg;
  auto vol = std::make_shared<BlockVolume>();
  vol->Name = "sdb";
  vol->Path = "/dev/sdb";
  vol->Size = kChunks * 4096;
  vol->ChunkSize = 4096;
  vol->ChecksumAlgo = "xxhash";
  ASSERT_FALSE(reg.Add(vol));

  std::atomic<bool> run_holds_lock{false};
  std::atomic<bool> done{false};
  std::atomic<int64_t> reads_while_locked{0};
  std::atomic<int> failures{0};

  // The run: holds mux throughout, like a checksumming run.
  std::thread run([&] {
    std::lock_guard lk(vol->mux);
    run_holds_lock = true;
    vol->UpdateChecksumStatus([](ChecksumStatus& s) {
      s.Status = "running";
      s.TotalChunks = kChunks;
    });
    for (int64_t i = 1; i <= kChunks; ++i) {
      vol->UpdateChecksumStatus([&](ChecksumStatus& s) {
        s.CompletedChunks = i;
        s.Percentage = i * 100 / kChunks;
      });
      if (i % 256 == 0) std::this_thread::yield();
    }
    // Let the readers show they get through while the lock is held.
    while (reads_while_locked.load() < 50 && failures.load() == 0) std::this_thread::yield();
    vol->PublishChunks(MakeChunks());
    vol->UpdateChecksumStatus([](ChecksumStatus& s) {
      s.Status = "idle";
      s.ErrorMessage.reset();
    });
    run_holds_lock = false;
  });

  auto reader = [&] {
    int64_t last_completed = 0;
    while (!done) {
      auto got = reg.Get("sdb");
      if (!got.ok()) continue;  // replaced or removed for a moment
      const VolumeSnapshot s = (*got)->Snapshot();
      const size_t n = s.Chunks->size();
      if (n != 0 && n != static_cast<size_t>(kChunks)) ++failures;
      const ChecksumStatus& st = s.ChecksumStatus;
      if (st.TotalChunks != 0 && st.Percentage != st.CompletedChunks * 100 / st.TotalChunks) {
        ++failures;
      }
      if (st.CompletedChunks < last_completed) ++failures;
      last_completed = st.CompletedChunks;
      const std::string json = MarshalIndent(s);
      if (json.empty() || json.front() != '{' || json.back() != '}') ++failures;
      const ChunkList chunks = (*got)->GetChunks(false);
      if (chunks->size() != 0 && chunks->size() != static_cast<size_t>(kChunks)) ++failures;
      auto changes = (*got)->Changes();
      if (changes.ok() && changes->size() != static_cast<size_t>(kChunks)) ++failures;
      if (run_holds_lock) ++reads_while_locked;
    }
  };

  // Registry churn around the volume: other records come and go, and the
  // volume itself is re-added (replacing itself) and listed.
  std::thread churn([&] {
    for (int i = 0; !done; ++i) {
      auto other = std::make_shared<BlockVolume>();
      other->Name = "sd" + std::to_string(i % 7);
      other->Path = "/dev/" + other->Name;
      (void)reg.Add(other);
      for (const auto& v : reg.List()) (void)v->Snapshot();
      reg.Delete(other->Name);
      (void)reg.Add(vol);
    }
  });

  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) readers.emplace_back(reader);
  run.join();
  // A little more reading after publication.
  const int64_t seen = reads_while_locked.load();
  for (int i = 0; i < 100 && failures.load() == 0; ++i) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  churn.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(seen, 50);
  const VolumeSnapshot end = vol->Snapshot();
  EXPECT_EQ(end.Chunks->size(), static_cast<size_t>(kChunks));
  EXPECT_EQ(end.ChecksumStatus.Percentage, 100);
  EXPECT_EQ(end.ChecksumStatus.Status, "idle");
}

}  // namespace
}  // namespace replicator::storage
