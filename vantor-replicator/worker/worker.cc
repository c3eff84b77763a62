/*
 * Hashes chunks of volumes on a pool of detached threads and keeps starting checksumming runs for
 * volumes that need one. InitWorkers creates the shared queue and the threads; each sits in
 * doWork, takes a payload, hashes it and delivers the answer through the payload's own Response.
 * ChunkingLoop scans the registry and gives each chosen volume a detached thread, which goes
 * through LoggedRun to ComputeChunks. A channel used as a counting semaphore limits the runs, a
 * wait group makes the loop outlast them, and a shared set keeps a volume from being started
 * twice.
 */
#include "vantor-replicator/worker/worker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/format.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/sync/chan.h"
#include "platform/sync/waitgroup.h"
#include "vantor-replicator/crypt/hash.h"

namespace replicator::worker {

void hashingWorker::doWork(const std::string& name) {
  platform::log::Printf("Starting hashing worker %s\n", name.c_str());
  for (;;) {
    std::optional<state::HashPayload> job = work_->Recv();
    if (!job) return;
    state::HashResponse res;
    res.Idx = job->Idx;
    res.Length = job->ByteCount;
    res.Offset = job->Offset;
    // A failure in any step goes into the result instead of ending the loop, so the job is still
    // answered and the worker stays available.
    auto hasher = crypt::NewHash(job->Algorithm);
    if (!hasher.ok()) {
      res.Error = hasher.error();
    } else {
      crypt::HashWriteResult w =
          (*hasher)->Write(job->Chunk.data(), static_cast<size_t>(job->ByteCount));
      if (w.err) {
        res.Error = w.err;
      } else if (w.n != job->ByteCount) {
        res.Error = platform::Error::New(platform::Sprintf(
            "hash.Write: got %lld; want %lld", (long long)w.n, (long long)job->ByteCount));
      } else {
        res.Hash = (*hasher)->Checksum();
      }
    }
    // The buffer goes back to the pool before the result is handed over.
    job->Chunk.Reset();
    job->Response.Deliver(std::move(res));
  }
}

namespace {

// Bytes per second as MiB/s, 0 for a run too short to measure.
double MiBPerSecond(int64_t bytes, double seconds) {
  // For example, 10485760 bytes in 2 s give 5.0.
  return seconds > 0 ? static_cast<double>(bytes) / seconds / (1024.0 * 1024.0) : 0;
}

// One checksumming run with a line at its start and one at its end that
// says how far it got and how fast.
platform::Result<storage::ChunkList> LoggedRun(storage::BlockVolume& vol) {
  const storage::VolumeSnapshot at_start = vol.Snapshot();
  // Rounds up, so a partial last chunk counts: size 10 with chunk size 4 gives (10 + 3) / 4 = 3. A
  // chunk size of 0 gives 0 instead of a division by zero.
  const int64_t total =
      at_start.ChunkSize > 0 ? (at_start.Size + at_start.ChunkSize - 1) / at_start.ChunkSize : 0;
  platform::log::Printf("checksum run of %s started: %lld bytes, %lld chunks of %lld bytes, %s",
                        vol.Name.c_str(), static_cast<long long>(at_start.Size),
                        static_cast<long long>(total), static_cast<long long>(at_start.ChunkSize),
                        at_start.ChecksumAlgo.c_str());
  platform::metrics::Registry& metrics = platform::metrics::Default();
  const platform::metrics::Labels disk{{"disk", vol.Name}};
  platform::metrics::Counter& failures = metrics.NewCounter(
      "vantor_replicator_checksum_failures_total", "Checksumming runs that failed, by disk.", disk);
  // Counted before the work starts, so runs that are still going or later fail are included.
  metrics
      .NewCounter("vantor_replicator_checksum_runs_total", "Checksumming runs started, by disk.",
                  disk)
      .Inc();
  const auto began = std::chrono::steady_clock::now();
  platform::Result<storage::ChunkList> r = vol.ComputeChunks();
  if (!r.ok()) failures.Inc();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  if (r.ok()) {
    platform::log::Printf("checksum run of %s done: %lld chunks, %lld bytes in %.1f s (%.1f MiB/s)",
                          vol.Name.c_str(), static_cast<long long>((*r)->size()),
                          static_cast<long long>(at_start.Size), seconds,
                          MiBPerSecond(at_start.Size, seconds));
  } else {
    const int64_t done = vol.GetChecksumStatus().CompletedChunks;
    // The last chunk may be short, so the product can exceed the volume: 3 chunks of 4 bytes on a
    // volume of 10 bytes give 12, capped to 10.
    const int64_t bytes = std::min(done * at_start.ChunkSize, at_start.Size);
    platform::log::Printf(
        "checksum run of %s failed after %lld of %lld chunks, %lld bytes in %.1f s (%.1f MiB/s)",
        vol.Name.c_str(), static_cast<long long>(done), static_cast<long long>(total),
        static_cast<long long>(bytes), seconds, MiBPerSecond(bytes, seconds));
  }
  return r;
}

}  // namespace

void InitWorkers() {
  static std::mutex mu;
  // Held across both the check and the creation, so two simultaneous callers cannot both find the
  // queue missing and start two pools.
  std::lock_guard lk(mu);
  if (state::HashChan() != nullptr) return;
  const int n = state::LogicalProcessors();
  state::CreateHashChan(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::thread([q = state::HashChan(), i] {
      hashingWorker(q).doWork(platform::Sprintf("worker-%d", i));
    }).detach();
  }
}

void ChunkingLoop(const ChunkingLoopOptions& opts) {
  storage::Registry& registry = opts.registry ? *opts.registry : storage::GetVolumeRegistry();
  // Sending takes a slot and receiving gives it back: with a capacity of 2, a third send waits
  // until a run ends. It is shared with the run threads because they are detached and may still be
  // letting go of their captures when the loop returns.
  auto semaphore =
      std::make_shared<platform::sync::Chan<bool>>(opts.max_runs > 0 ? opts.max_runs : 1);
  auto runs = std::make_shared<platform::sync::WaitGroup>();
  // Volumes whose run this loop has started and that have not ended: a run
  // marks its volume "running" only once it holds the volume's lock, so a
  // pass in between must not start a second run of it.
  struct inFlight {
    std::mutex mu;
    std::set<const storage::BlockVolume*> vols;
    bool Has(const storage::BlockVolume* v) {
      std::lock_guard lk(mu);
      return vols.count(v) > 0;
    }
  };
  auto active = std::make_shared<inFlight>();
  auto stopped = [&] { return opts.stop != nullptr && opts.stop->IsSet(); };
  while (!stopped()) {
    for (const std::shared_ptr<storage::BlockVolume>& vol : registry.List()) {
      if (vol->HasChunks()) continue;
      if (vol->Status() != storage::kStatusIdle) continue;
      if (active->Has(vol.get())) continue;
      if (semaphore->SendUntil(true, opts.stop, std::nullopt) !=
          platform::sync::Chan<bool>::SendResult::kSent) {
        // Leaves only the pass over the volumes; the wait at the end of the pass then sees the
        // same stop event and ends the outer loop.
        break;  // stopping
      }
      platform::log::Printf("Starting chunker for %s", vol->Path.c_str());
      // Both the count and the set entry are made before the thread exists. Otherwise the final
      // Wait could miss the run, or its erase could come before the insert and leave the volume
      // blocked for good.
      runs->Add();
      {
        std::lock_guard lk(active->mu);
        active->vols.insert(vol.get());
      }
      std::thread([vol, semaphore, runs, active] {
        platform::Result<storage::ChunkList> r = LoggedRun(*vol);
        if (!r.ok()) {
          platform::log::Printf("Volume chunker for %s exited with error: %s", vol->Name.c_str(),
                                platform::Quote(r.error().message()).c_str());
        } else {
          platform::log::Printf("Done chunking %s", vol->Name.c_str());
        }
        {
          std::lock_guard lk(active->mu);
          active->vols.erase(vol.get());
        }
        // Frees the slot. Done comes last because it can release the loop's final Wait.
        semaphore->TryRecv();
        runs->Done();
      }).detach();
    }
    if (opts.stop != nullptr) {
      if (opts.stop->WaitFor(opts.period)) break;
    } else {
      std::this_thread::sleep_for(opts.period);
    }
  }
  runs->Wait();
}

void ChunkingLoop() {
  ChunkingLoopOptions opts;
  // The default options carry no stop event, so the inner call does not come back.
  for (;;) ChunkingLoop(opts);
}

}  // namespace replicator::worker
