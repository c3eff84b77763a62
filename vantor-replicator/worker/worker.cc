#include "vantor-replicator/worker/worker.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/base/format.h"
#include "platform/log/log.h"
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

void InitWorkers() {
  static std::mutex mu;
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
        break;  // stopping
      }
      platform::log::Printf("Starting chunker for %s", vol->Path.c_str());
      runs->Add();
      {
        std::lock_guard lk(active->mu);
        active->vols.insert(vol.get());
      }
      std::thread([vol, semaphore, runs, active] {
        platform::Result<storage::ChunkList> r = vol->ComputeChunks();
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
  for (;;) ChunkingLoop(opts);
}

}  // namespace replicator::worker
