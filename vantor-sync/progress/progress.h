// Progress of a copy, one record per disk, shown as people and programs
// expect it: on a terminal one line per disk redrawn in place; in logs a
// plain line every few seconds; for programs one JSON object per line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vsync::progress {

using platform::Error;
using platform::Result;

enum class Mode { kTerminal, kPlain, kJson, kNone };

// "auto" (terminal when is_terminal, else plain), "plain", "json", "none".
Result<Mode> ParseMode(std::string_view text, bool is_terminal);

struct DiskProgress {
  std::string disk;  // "sdb", or "sdb:sdc" when the names differ
  // "checksumming" (the source), "comparing" (the destination still
  // hashed once the source is done), "copying", "done", "failed",
  // "interrupted".
  std::string phase;
  int64_t checksum_percent = 0;
  // Chunks of this run: every chunk of the disk, each either copied,
  // skipped (all zero, unchanged since the state file, or in the journal)
  // or failed once it is settled.
  int64_t chunks_total = 0;
  int64_t copied = 0;
  int64_t skipped = 0;
  int64_t failed = 0;
  // What the plan found: chunks to copy ("differing"), and why the others
  // are skipped: the same bytes on both sides ("identical"), all zero,
  // in the journal. Skipped also counts chunks the source says did not
  // change.
  int64_t differing = 0;
  int64_t identical = 0;
  int64_t zero = 0;
  int64_t journaled = 0;
  // Bytes of the disk settled so far and in all.
  int64_t bytes_done = 0;
  int64_t bytes_total = 0;
  // Bytes of the chunks to copy, in all and settled (copied or failed).
  int64_t copy_bytes_total = 0;
  int64_t copy_bytes_done = 0;
  // Bytes that travelled: decoded bytes read from the source, and bytes on
  // the wire (as received and sent on).
  int64_t bytes_read = 0;
  int64_t wire_bytes = 0;
  double elapsed_seconds = 0;  // of the copy phase

  int64_t ChunksDone() const { return copied + skipped + failed; }
  // Decoded bytes read per second over the copy.
  double Rate() const {
    return elapsed_seconds > 0 ? static_cast<double>(bytes_read) / elapsed_seconds : 0;
  }
  // Seconds left: the bytes still to copy at the pace chunks to copy have
  // settled so far; negative when not known.
  double Eta() const;
};

// One JSON object, no line end: "disk", "phase", "checksum-percent",
// "chunks-done", "chunks-total", "copied", "skipped", "failed",
// "differing", "identical", "zero", "journaled", "bytes-done", "bytes-total", "bytes-read",
// "wire-bytes", "rate-bytes-per-second" (integer), "eta-seconds" (integer, -1 unknown),
// "elapsed-seconds" (with millisecond precision).
std::string JsonLine(const DiskProgress& p);
// One human line: "sdb  copying   42%  420/1000 chunks  123.4 MB/s  ETA 0:07".
std::string TextLine(const DiskProgress& p);

// Writes progress to a file descriptor (standard error) in its mode.
class Reporter {
 public:
  Reporter(Mode mode, int fd);
  // Called often; writes only when the mode's interval has passed, or when
  // force is set (phase changes, the end).
  void Update(const std::vector<DiskProgress>& disks, bool force = false);
  // The last state of every disk, written once more in full; a terminal
  // display is left in place with the cursor below it.
  void Finish(const std::vector<DiskProgress>& disks);
  // Before a log line goes to the same terminal: the next redraw starts
  // below it instead of over it.
  void BeforeLog() { drawn_lines_ = 0; }
  Mode mode() const { return mode_; }

 private:
  void write(const std::string& s);
  Mode mode_;
  int fd_;
  double last_ = -1e9;
  size_t drawn_lines_ = 0;
  std::vector<std::string> last_phase_;
};

}  // namespace vsync::progress
