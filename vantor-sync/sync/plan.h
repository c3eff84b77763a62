// What to copy: for each chunk of a source disk, whether it travels or why
// it is left out. The decision is a pure function of what is known of the
// chunk (the destination's checksum of the same range, or the source's own
// list of changes; whether it is all zero; whether the journal holds it),
// so the plan is tested as a table without any service.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "vantor-sync/sync/api.h"

namespace vsync::sync {

// How the chunks to copy are found.
enum class PlanMode {
  // The source's checksums against the destination's: exactly the chunks
  // whose bytes differ travel, whatever happened to either disk before.
  kCompare,
  // The source's changes since its state file: the destination is not
  // read, and is trusted to hold what the last copy wrote.
  kTrustSource,
};

enum class Decision {
  kCopy,       // differs (or changed on the source): copy it
  kIdentical,  // both sides hold the same bytes
  kUnchanged,  // the source says it did not change since its state file
  kZero,       // all zero, left out on request (-skip-zeros)
  kJournaled,  // the journal records it as written
};

// What is known of one chunk.
struct ChunkFacts {
  bool dest_same = false;  // the destination's checksum of its range is the source's
  bool changed = false;    // the source's changes name it
  bool zero = false;       // the source's checksum is that of zeros
  bool journaled = false;  // the journal holds it with this checksum
};

// The fate of one chunk. Comparing: a chunk that differs is always copied
// (a journal line or -skip-zeros cannot speak for a destination that is
// known to hold something else); one that is the same counts as journaled
// when the journal holds it, as zero when it is all zero under skip_zeros,
// else as identical. Trusting the source: a chunk not changed is
// unchanged; a changed one is zero (under skip_zeros) or journaled before
// it is copied.
Decision Decide(PlanMode mode, const ChunkFacts& facts, bool skip_zeros);

struct PlanCounts {
  int64_t differing = 0;  // chunks to copy
  int64_t identical = 0;
  int64_t unchanged = 0;
  int64_t zero = 0;
  int64_t journaled = 0;
  int64_t Skipped() const { return identical + unchanged + zero + journaled; }
};

struct DiskPlan {
  std::vector<Chunk> copy;  // in the source's order
  int64_t copy_bytes = 0;   // their lengths summed
  PlanCounts counts;
};

struct PlanInput {
  std::string disk;  // the source disk's name, for messages
  PlanMode mode = PlanMode::kCompare;
  const std::vector<Chunk>* source = nullptr;  // every chunk of the disk
  // Comparing: the destination's checksums of the same ranges, with the
  // same algorithm and chunk size. A range it lacks, or holds with another
  // length, differs.
  const std::vector<Chunk>* dest = nullptr;
  // Trusting the source: its changes since the state file.
  const std::vector<Chunk>* changes = nullptr;
  bool skip_zeros = false;
  std::function<bool(const Chunk&)> is_zero;    // null: nothing is zero
  std::function<bool(const Chunk&)> journaled;  // null: no journal
};

// The plan of one disk. Fails when the source contradicts itself (a change
// the chunk list does not hold, or holds with another length or checksum).
Result<DiskPlan> MakePlan(const PlanInput& in);

// The copy order of several disks: their chunks taken in turn, one of each
// disk while it has any, so that every disk progresses from the start.
// Each entry is (disk index, chunk).
std::deque<std::pair<size_t, Chunk>> RoundRobin(const std::vector<DiskPlan>& plans);

}  // namespace vsync::sync
