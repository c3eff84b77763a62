// The hashing workers and the chunking loop: a pool of one worker per
// logical processor fed by the job queue, and the loop that starts a
// checksumming run for every registered volume that still needs one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/sync/event.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/worker/state/state.h"

namespace replicator::worker {

// Takes jobs from its queue and hashes them, one at a time.
class hashingWorker {
 public:
  explicit hashingWorker(state::JobQueue* work) : work_(work) {}
  // Logs "Starting hashing worker <name>", then serves jobs until the queue
  // is closed (which the process never does). Each job's buffer is given
  // back before its result is delivered; delivery waits for the collector.
  void doWork(const std::string& name);

 private:
  state::JobQueue* work_;
};

// Creates the job queue (capacity: logical processors at start) and starts
// one worker per processor, named "worker-0", "worker-1", ...; does nothing
// when the queue already exists.
void InitWorkers();

// Options of a chunking loop; the defaults are the service's.
struct ChunkingLoopOptions {
  storage::Registry* registry = nullptr;        // null: GetVolumeRegistry()
  std::chrono::milliseconds period{5000};       // pause between passes
  size_t max_runs = 2;                          // runs in progress at once
  const platform::sync::Event* stop = nullptr;  // when set, the loop returns
};

// Every period, starts a run (in a task of its own) for each registered
// volume that has no chunks and status "idle", at most max_runs at a time.
// Returns only when opts.stop is set, after its runs have ended.
void ChunkingLoop(const ChunkingLoopOptions& opts);
// The service's loop; never returns.
[[noreturn]] void ChunkingLoop();

}  // namespace replicator::worker
