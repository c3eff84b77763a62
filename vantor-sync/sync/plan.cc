/*
 * Turns what is known of a disk's chunks into the list to copy and its counts. MakePlan indexes
 * the destination's list or the source's changes by offset, gathers ChunkFacts for each source
 * chunk and lets Decide settle it. RoundRobin then merges the copy lists of finished plans.
 */
#include "vantor-sync/sync/plan.h"

#include <map>

#include "platform/base/format.h"
#include "vantor-replicator/crypt/hash.h"

namespace vsync::sync {

Decision Decide(PlanMode mode, const ChunkFacts& f, bool skip_zeros) {
  if (mode == PlanMode::kCompare) {
    if (!f.dest_same) return Decision::kCopy;
    if (f.journaled) return Decision::kJournaled;
    if (skip_zeros && f.zero) return Decision::kZero;
    return Decision::kIdentical;
  }
  if (!f.changed) return Decision::kUnchanged;
  // Zero is tested before the journal here, the reverse of comparing: a changed chunk that is both
  // counts as zero under skip_zeros.
  if (skip_zeros && f.zero) return Decision::kZero;
  if (f.journaled) return Decision::kJournaled;
  return Decision::kCopy;
}

Result<DiskPlan> MakePlan(const PlanInput& in) {
  DiskPlan plan;
  // No source list gives an empty plan, not an error, even when changes are set.
  if (!in.source) return plan;
  std::map<int64_t, const Chunk*> other;
  const std::vector<Chunk>* list = in.mode == PlanMode::kCompare ? in.dest : in.changes;
  if (list) {
    // The map points into the caller's list, and the later of two entries with one offset wins.
    for (const Chunk& c : *list) other[c.offset] = &c;
  }
  for (const Chunk& c : *in.source) {
    ChunkFacts f;
    auto it = other.find(c.offset);
    if (in.mode == PlanMode::kCompare) {
      f.dest_same = it != other.end() && it->second->length == c.length &&
                    replicator::crypt::SameChecksum(it->second->checksum, c.checksum);
    } else if (it != other.end()) {
      // The changes carry the checksums the copy verifies against: one the
      // chunk list does not agree with is a source that contradicts itself.
      if (it->second->length != c.length ||
          !replicator::crypt::SameChecksum(it->second->checksum, c.checksum)) {
        return Error::New(platform::Sprintf(
            "the source's changes of %s disagree with its chunk list at offset %lld",
            in.disk.c_str(), static_cast<long long>(c.offset)));
      }
      f.changed = true;
      // Matched changes leave the map, so whatever remains after the loop names an offset the
      // source lacks.
      other.erase(it);
    }
    f.zero = in.is_zero && in.is_zero(c);
    f.journaled = in.journaled && in.journaled(c);
    switch (Decide(in.mode, f, in.skip_zeros)) {
      case Decision::kCopy:
        plan.counts.differing++;
        plan.copy_bytes += c.length;
        plan.copy.push_back(c);
        break;
      case Decision::kIdentical:
        plan.counts.identical++;
        break;
      case Decision::kUnchanged:
        plan.counts.unchanged++;
        break;
      case Decision::kZero:
        plan.counts.zero++;
        break;
      case Decision::kJournaled:
        plan.counts.journaled++;
        break;
    }
  }
  // Comparing erases nothing from the map, so leftovers mean something only when trusting the
  // source.
  if (in.mode == PlanMode::kTrustSource && !other.empty()) {
    return Error::New("the source's changes of " + in.disk +
                      " name chunks its chunk list does not hold");
  }
  return plan;
}

std::deque<std::pair<size_t, Chunk>> RoundRobin(const std::vector<DiskPlan>& plans) {
  std::deque<std::pair<size_t, Chunk>> out;
  // Round k takes chunk k of the disks that still have one; the first round that adds nothing ends
  // it.
  for (size_t k = 0;; ++k) {
    bool any = false;
    for (size_t i = 0; i < plans.size(); ++i) {
      if (k < plans[i].copy.size()) {
        out.emplace_back(i, plans[i].copy[k]);
        any = true;
      }
    }
    if (!any) break;
  }
  return out;
}

}  // namespace vsync::sync
