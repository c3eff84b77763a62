// The copy engine: chunks read from the source as raw byte ranges, decoded
// and hashed as they arrive, checked against the source's checksum, and
// only then posted to the writer with the bytes exactly as they came (and
// their Content-Encoding), with the checksum in a header. Several chunks
// are in flight at once; the bodies held in memory stay within a budget.
//
// The transfers run on the lanes of a client::Pool: threads with
// connections of their own that also decode and hash each chunk's body as
// it arrives, so a copy spreads over cores. Everything else (the books,
// the journal, retries, the log) happens on the thread that calls Run.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vantor-sync/client/client.h"
#include "vantor-sync/journal/journal.h"
#include "vantor-sync/progress/progress.h"
#include "vantor-sync/sync/api.h"
#include "vantor-sync/sync/hash.h"

namespace vsync::sync {

struct CopyDisk {
  std::string source;  // disk names
  std::string dest;
  int64_t size = 0;  // of the source disk
  std::string algorithm;
  progress::DiskProgress* progress = nullptr;  // counters to advance; not owned
};

struct CopyItem {
  size_t disk = 0;  // index into the disks
  Chunk chunk;
};

// Where the chunks to copy come from, taken one at a time on the thread
// that runs the copy: all known at the start, or coming while it runs (as
// the destination's checksums of each part of a disk arrive).
class CopySource {
 public:
  enum class Pull {
    kItem,  // item is the next chunk
    kWait,  // none now, more to come: asked again on the next round
    kDone,  // no more; with err set, the chunks still to come never will
  };
  virtual ~CopySource() = default;
  virtual Pull Next(CopyItem& item, Error& err) = 0;
};

struct CopyOptions {
  std::string source_url;
  std::string dest_url;
  std::string token;
  int parallelism = 8;
  bool gzip = true;
  // With gzip: asks the source to compress only the chunks that shrink
  // (the others come plain; either is decoded by its Content-Encoding).
  bool adaptive = true;
  // Reads of one chunk, and writes the writer refused as damaged on the
  // way, before it counts as failed.
  int attempts = 3;
  // A destination that answers no write or acquisition (unreachable, or
  // answering 5xx) for this long ends the copy.
  double give_up_seconds = 30;
  // The largest checked write the writer takes: a larger chunk, once
  // verified whole, is written as pieces of at most this size, each with
  // the checksum of its own bytes.
  int64_t max_write = 64LL << 20;
  // Body bytes held at once; a chunk larger than the budget still goes
  // alone.
  int64_t memory_budget = 80LL << 20;
  // Lanes, each with its own connection to each service; 0: up to four,
  // never more than the chunks in flight.
  int connections = 0;
};

class Copier {
 public:
  Copier(client::Multi& multi, CopyOptions options, std::vector<CopyDisk>& disks,
         journal::Journal* journal, std::function<void(const std::string&)> log,
         std::function<void()> tick);
  ~Copier();

  // Copies every item. Returns when each is copied or failed, or after a
  // stop: signals is read on every round; when it becomes non-zero no new
  // read starts, reads in flight are abandoned and writes in flight are
  // given grace_seconds to end (a second signal ends them at once).
  void Run(std::deque<CopyItem> items, const std::atomic<int>& signals, double grace_seconds = 30);
  // The same with the chunks taken from source as the copy goes. A source
  // that fails (kDone with an error) stops the copy as a fatal failure:
  // no new read starts, and the writes in flight get their grace.
  void Run(CopySource& source, const std::atomic<int>& signals, double grace_seconds = 30);
  // Ends a wait of Run for transfers, from any thread: the source may have
  // more to give.
  void Wakeup() { pool_.Wakeup(); }

  bool interrupted() const { return interrupted_; }
  // A failure that stopped the whole copy: the journal could not be
  // written, the destination stayed away, or a destination disk was taken
  // by another client.
  const Error& fatal() const { return fatal_; }
  // True when the fatal failure is the destination's: it was away, so what
  // it still holds need not be reported disk by disk.
  bool destination_gone() const { return destination_gone_; }

 private:
  struct Slot;
  // Each destination disk: whether it must be acquired again (the writer
  // forgot it, having restarted), and the acquisition in flight.
  struct DestDisk {
    bool lost = false;
    uint64_t acquire = 0;  // transfer id; 0 when none
    double retry_at = 0;   // when the next acquisition may start
    int tries = 0;
  };
  void startRead(Slot* s);
  void onReadDone(Slot* s, client::Response&& r);
  void startWrite(Slot* s);
  void onWriteDone(Slot* s, client::Response&& r);
  void settle(Slot* s, bool copied);
  void retryRead(Slot* s, const std::string& why);
  // A write or acquisition the destination did not answer well: counted
  // towards giving up.
  void destinationFailed(const std::string& why);
  void destinationAnswered() { away_since_ = 0; }
  void startAcquire(size_t disk);
  // Writes waiting for a retry time or for their disk's acquisition.
  void resumeWaiting();

  CopyOptions opt_;
  std::vector<CopyDisk>& disks_;
  journal::Journal* journal_;
  std::function<void(const std::string&)> log_;
  std::function<void()> tick_;
  std::map<uint64_t, std::unique_ptr<Slot>> slots_;
  uint64_t next_slot_ = 1;
  int64_t reserved_ = 0;
  // Bodies' buffers of chunks done, kept for the next reads (their pages
  // stay resident: a fresh buffer costs a page fault for every 4 KiB and
  // its unmapping), each with the length of the chunk it held; those
  // lengths summed stay within the memory budget together with reserved_.
  std::vector<std::pair<std::string, int64_t>> spare_;
  int64_t spare_bytes_ = 0;
  bool stopping_ = false;
  bool interrupted_ = false;
  Error fatal_;
  std::vector<DestDisk> dest_;
  double away_since_ = 0;  // the first failure since the destination last answered; 0: none
  std::string away_cause_;
  bool destination_gone_ = false;
  // Last, so that its lanes have ended before any slot their callbacks use
  // is freed.
  client::Pool pool_;
};

}  // namespace vsync::sync
