// The destination's chunk checksums of each disk, read in windows: one
// GET .../checksums per window of a few chunks, several windows asked at
// once, on a thread and a connection of their own. The writer hashes the
// next windows while the chunks of those already come are copied, so a
// copy never waits for the hashing of a whole disk.
//
// Windows are asked in order, the disks' taken in turn. A window that the
// destination does not answer (unreachable, 5xx) is asked again after a
// pause, for as long as the destination may come back; one it refuses
// because it forgot the disk (a writer that restarted) is asked again once
// the disk is acquired again under the token. Any other refusal, a body
// that is not a chunk list, or a destination away for too long fails the
// window, and every window not come yet with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vantor-sync/client/client.h"
#include "vantor-sync/sync/api.h"
#include "vantor-sync/sync/copier.h"
#include "vantor-sync/sync/plan.h"

namespace vsync::sync {

struct DestScanDisk {
  std::string dest;  // the destination disk's name
  int64_t chunk_size = 0;
  std::string algorithm;
  int64_t length = 0;  // bytes covered, from offset 0
};

struct DestScanOptions {
  std::string dest_url;
  std::string token;
  client::TlsFiles tls;
  int64_t window_chunks = 16;  // chunks per window
  int ahead = 3;               // windows asked at once
  // A destination that answers no window for this long fails the read.
  double give_up_seconds = 30;
};

class DestChecksums {
 public:
  enum class State { kPending, kReady, kFailed };

  // Starts reading; wake (may be empty) is called on the reading thread
  // each time a window has come or failed.
  DestChecksums(DestScanOptions options, std::vector<DestScanDisk> disks,
                std::function<void()> wake);
  // Abandons what is in flight.
  ~DestChecksums();
  DestChecksums(const DestChecksums&) = delete;
  DestChecksums& operator=(const DestChecksums&) = delete;

  const DestScanDisk& Disk(size_t d) const { return disks_[d]; }
  size_t Windows(size_t d) const { return windows_[d].size(); }
  // Bytes per window of disk d; window w starts at w times that.
  int64_t WindowBytes(size_t d) const;

  // Window w of disk d: kReady with its chunks moved into chunks (once:
  // a window is handed out one time), kFailed with why in err, or
  // kPending.
  State Take(size_t d, size_t w, std::vector<Chunk>& chunks, Error& err);
  // Every window of disk d in order, waited for; false (err set, or empty
  // on a signal) when one fails or signals becomes non-zero.
  bool WaitAll(size_t d, std::vector<Chunk>& chunks, Error& err, const std::atomic<int>& signals);

 private:
  struct Window {
    State state = State::kPending;
    bool taken = false;
    std::vector<Chunk> chunks;
  };
  void run();

  DestScanOptions opt_;
  std::vector<DestScanDisk> disks_;
  std::function<void()> wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<Window>> windows_;  // guarded by mu_ (their contents)
  Error failure_;                             // guarded by mu_; set: nothing more comes
  std::atomic<bool> stop_{false};
  client::Multi* multi_ = nullptr;  // the reading thread's, for Wakeup; guarded by mu_
  std::thread thread_;
};

// The chunks to copy as the destination's checksums come: each window of
// a disk planned once its checksums are there, in order, and the disks'
// planned chunks handed out in turn. A window that fails ends the chunks
// to come with its error (those handed out stay good: their plan was made
// on checksums that came).
class WindowFeed : public CopySource {
 public:
  // The plan of part of a disk (a window's chunks of the source) against
  // the destination's checksums of the same window.
  using PlanFn = std::function<Result<DiskPlan>(size_t disk, const std::vector<Chunk>& part,
                                                const std::vector<Chunk>* dest)>;

  // info: the source's records, in the scan's disk order.
  WindowFeed(DestChecksums& scan, const std::vector<DiskInfo>& info, PlanFn plan);
  Pull Next(CopyItem& item, Error& err) override;

 private:
  // Every window come since the last call, planned.
  void take();

  DestChecksums& scan_;
  PlanFn plan_;
  std::vector<std::vector<std::vector<Chunk>>> parts_;  // [disk][window]: the source's chunks
  std::vector<size_t> next_;                            // each disk's next window to plan
  std::vector<std::deque<Chunk>> ready_;                // planned, not handed out yet
  size_t turn_ = 0;
  Error failed_;
};

}  // namespace vsync::sync
