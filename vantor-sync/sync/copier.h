// The copy engine: chunks read from the source as raw byte ranges, decoded
// and hashed as they arrive, checked against the source's checksum, and
// only then posted to the writer with the bytes exactly as they came (and
// their Content-Encoding), with the checksum in a header. Several chunks
// are in flight at once over one libcurl multi handle; the bodies held in
// memory stay within a budget.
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

struct CopyOptions {
  std::string source_url;
  std::string dest_url;
  std::string token;
  int parallelism = 8;
  bool gzip = true;
  // Reads (and writes) of one chunk before it counts as failed.
  int attempts = 3;
  // Body bytes held at once; a chunk larger than the budget still goes
  // alone.
  int64_t memory_budget = 80LL << 20;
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

  bool interrupted() const { return interrupted_; }
  // A failure that stopped the whole copy (the journal could not be written).
  const Error& fatal() const { return fatal_; }

 private:
  struct Slot;
  void startRead(Slot* s);
  void onReadDone(Slot* s, client::Response&& r);
  void startWrite(Slot* s);
  void onWriteDone(Slot* s, client::Response&& r);
  void settle(Slot* s, bool copied);
  void retryRead(Slot* s, const std::string& why);

  client::Multi& multi_;
  CopyOptions opt_;
  std::vector<CopyDisk>& disks_;
  journal::Journal* journal_;
  std::function<void(const std::string&)> log_;
  std::function<void()> tick_;
  std::map<uint64_t, std::unique_ptr<Slot>> slots_;
  uint64_t next_slot_ = 1;
  int64_t reserved_ = 0;
  bool stopping_ = false;
  bool interrupted_ = false;
  Error fatal_;
};

}  // namespace vsync::sync
