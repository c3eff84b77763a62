// The copy journal: an append-only text file, one line per chunk that was
// read, verified and written, each line synced to disk before the next
// chunk is counted as done. A run that stops at any point (even killed)
// and is started again with the same journal skips what the journal holds.
//
// Layout (fields separated by one tab, every line ended by "\n"):
//   vantor-sync-journal 1 <source URL> <destination URL>
//   disk <source disk> <destination disk> <chunk size> <algorithm>
//   chunk <source disk> <offset> <length> <checksum>
//   token <write token>
// The token line keeps the token the destination disks are held under, so
// that a run started again after a kill (which could not release them)
// can take them over. The file is created readable by its owner only.
// A journal whose first line names another source or destination, or whose
// "disk" line for a source disk names another destination disk, chunk size
// or algorithm, belongs to another job and is refused. A last line without
// its line end (a write cut short) is ignored and cut off before appending.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "platform/base/error.h"
#include "platform/base/fd.h"

namespace vsync::journal {

using platform::Error;
using platform::Result;

// What identifies one disk's copy inside a job.
struct DiskKey {
  std::string source_disk;
  std::string dest_disk;
  int64_t chunk_size = 0;
  std::string algorithm;
  bool operator==(const DiskKey&) const = default;
};

class Journal {
 public:
  // Opens (creating when absent) the journal at path for the job from
  // source to destination, reads what it holds and locks it against a
  // second process. Fails on a journal of another job, a damaged line
  // before the last, or a journal already locked.
  static Result<std::unique_ptr<Journal>> Open(const std::string& path, const std::string& source,
                                               const std::string& destination);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Declares a disk of this run: appended when new, checked against the
  // journal's own line when known (another destination disk, chunk size or
  // algorithm fails).
  Error BeginDisk(const DiskKey& key);
  // True when the journal records the chunk of that disk at that offset
  // with exactly this length and checksum.
  bool Done(const std::string& source_disk, int64_t offset, int64_t length,
            const std::string& checksum) const;
  // Appends a chunk line and syncs it to disk.
  Error Record(const std::string& source_disk, int64_t offset, int64_t length,
               const std::string& checksum);
  // The last write token recorded; empty when none was.
  const std::string& Token() const { return token_; }
  // Records the write token (when it differs from the last one recorded).
  Error SetToken(const std::string& token);
  // Chunks the journal held for a disk when it was opened or recorded since.
  size_t Count(const std::string& source_disk) const;

 private:
  Journal() = default;
  Error append(const std::string& line);

  platform::UniqueFd fd_;
  std::string path_;
  std::map<std::string, DiskKey> disks_;
  std::string token_;
  // (disk, offset) -> (length, checksum); a later line for the same chunk wins.
  std::map<std::pair<std::string, int64_t>, std::pair<int64_t, std::string>> chunks_;
};

}  // namespace vsync::journal
