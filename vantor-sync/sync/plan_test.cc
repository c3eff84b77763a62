/*
 * Checks the planning functions as tables, with no service running. Decide is called with
 * hand-made facts; MakePlan is given small chunk lists in both modes, with lambdas in place of the
 * journal and the zero checksums; RoundRobin is given plans of unequal length. The MakePlan tests
 * share the five chunks of Source, so their expected offsets and counts are to be read against
 * that list.
 */
#include "vantor-sync/sync/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vsync::sync {
namespace {

// Only the failure messages use this. The return after the switch answers for a value outside the
// enumerators.
const char* Name(Decision d) {
  switch (d) {
    case Decision::kCopy:
      return "copy";
    case Decision::kIdentical:
      return "identical";
    case Decision::kUnchanged:
      return "unchanged";
    case Decision::kZero:
      return "zero";
    case Decision::kJournaled:
      return "journaled";
  }
  return "?";
}

// Calling Decide directly reaches facts MakePlan does not build: it sets dest_same only when
// comparing and changed only when trusting the source. The rows that set the other mode's fact
// show that it is ignored.
TEST(DecideTest, EveryCombination) {
  // Facts: dest_same, changed, zero, journaled.
  struct Case {
    PlanMode mode;
    // The rows fill this by position, so reordering the bools of ChunkFacts would change what they
    // mean and still compile.
    ChunkFacts f;
    bool skip_zeros;
    Decision want;
  };
  const PlanMode C = PlanMode::kCompare, T = PlanMode::kTrustSource;
  const Case cases[] = {
      // Comparing: a difference is always copied, whatever else is known.
      {C, {false, false, false, false}, false, Decision::kCopy},
      {C, {false, true, false, false}, false, Decision::kCopy},
      {C, {false, false, false, true}, false, Decision::kCopy},  // journal says done, disk differs
      {C, {false, false, true, false}, true, Decision::kCopy},   // zeros onto a non-zero range
      {C, {false, false, true, true}, true, Decision::kCopy},
      // The same on both sides: never copied; the reason counted.
      {C, {true, false, false, false}, false, Decision::kIdentical},
      {C, {true, true, false, false}, false, Decision::kIdentical},  // changed, but already there
      {C, {true, false, true, false}, false, Decision::kIdentical},
      {C, {true, false, true, false}, true, Decision::kZero},
      {C, {true, false, false, true}, false, Decision::kJournaled},
      {C, {true, false, true, true}, true, Decision::kJournaled},
      // Trusting the source: the destination's checksum plays no part.
      {T, {false, false, false, false}, false, Decision::kUnchanged},
      {T, {true, false, false, false}, false, Decision::kUnchanged},
      {T, {false, false, true, true}, true, Decision::kUnchanged},
      {T, {false, true, false, false}, false, Decision::kCopy},
      {T, {true, true, false, false}, false, Decision::kCopy},
      {T, {false, true, true, false}, false, Decision::kCopy},
      {T, {false, true, true, false}, true, Decision::kZero},
      {T, {false, true, false, true}, false, Decision::kJournaled},
      {T, {false, true, true, true}, true, Decision::kZero},
  };
  for (const Case& c : cases) {
    Decision got = Decide(c.mode, c.f, c.skip_zeros);
    EXPECT_EQ(got, c.want) << (c.mode == C ? "compare" : "trust") << " same=" << c.f.dest_same
                           << " changed=" << c.f.changed << " zero=" << c.f.zero
                           << " journaled=" << c.f.journaled << " skip_zeros=" << c.skip_zeros
                           << ": got " << Name(got) << ", want " << Name(c.want);
  }
}

// Four chunks of 10 bytes and a short last one.
std::vector<Chunk> Source() {
  // The checksums are short labels, not digests. The is_zero lambdas of the tests take "z" for the
  // checksum of zeros, so the chunk at offset 20 is the zero one. The lengths add up to 43 bytes.
  return {{0, 10, "a"}, {10, 10, "b"}, {20, 10, "z"}, {30, 10, "d"}, {40, 3, "e"}};
}

// Offsets are distinct in Source, so they are enough to name a chunk, and the plan's order is kept
// for the comparison.
std::vector<int64_t> Offsets(const DiskPlan& p) {
  std::vector<int64_t> out;
  for (const Chunk& c : p.copy) out.push_back(c.offset);
  return out;
}

TEST(MakePlanTest, ComparingWithTheDestination) {
  const auto src = Source();
  struct Case {
    const char* name;
    std::vector<Chunk> dest;
    // Offsets the fake journal holds. Its lambda looks at the offset alone, not at length or
    // checksum.
    std::set<int64_t> journal;
    bool skip_zeros;
    std::vector<int64_t> copy;
    PlanCounts counts;  // differing, identical, unchanged, zero, journaled
  };
  // In the blank destination only offset 20 matches, and under skip_zeros it counts as zero, which
  // leaves 0, 10, 30 and 40 to copy. Where the ranges do not line up, offset 0 matches, 10 and 40
  // have other lengths, and 20 and 30 are absent: 4 differing, 1 identical.
  const Case cases[] = {
      {"a repeated run", src, {}, false, {}, {0, 5, 0, 0, 0}},
      {"a blank destination",
       {{0, 10, "0"}, {10, 10, "0"}, {20, 10, "z"}, {30, 10, "0"}, {40, 3, "0"}},
       {},
       true,
       {0, 10, 30, 40},
       {4, 0, 0, 1, 0}},
      {"drifted: one chunk written behind the copy's back",
       {{0, 10, "a"}, {10, 10, "b"}, {20, 10, "z"}, {30, 10, "X"}, {40, 3, "e"}},
       {30},
       false,
       {30},
       {1, 4, 0, 0, 0}},
      {"journal and destination agree", src, {0, 10}, false, {}, {0, 3, 0, 0, 2}},
      {"nothing known of the destination", {}, {0}, false, {0, 10, 20, 30, 40}, {5, 0, 0, 0, 0}},
      // A list of another length (another chunk size, a shorter disk) does
      // not line up: those ranges differ.
      {"ranges that do not line up",
       {{0, 10, "a"}, {10, 5, "b"}, {40, 10, "e"}},
       {},
       false,
       {10, 20, 30, 40},
       {4, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    PlanInput in;
    in.disk = "sdb";
    in.mode = PlanMode::kCompare;
    in.source = &src;
    in.dest = &c.dest;
    in.skip_zeros = c.skip_zeros;
    in.is_zero = [](const Chunk& k) { return k.checksum == "z"; };
    in.journaled = [&](const Chunk& k) { return c.journal.count(k.offset) > 0; };
    auto p = MakePlan(in);
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ(Offsets(*p), c.copy) << c.name;
    EXPECT_EQ(p->counts.differing, c.counts.differing) << c.name;
    EXPECT_EQ(p->counts.identical, c.counts.identical) << c.name;
    // Decide has no path to kUnchanged when comparing, so this is checked against 0 and not
    // against the table.
    EXPECT_EQ(p->counts.unchanged, 0) << c.name;
    EXPECT_EQ(p->counts.zero, c.counts.zero) << c.name;
    EXPECT_EQ(p->counts.journaled, c.counts.journaled) << c.name;
    // Source has five chunks and each must land in exactly one counter.
    EXPECT_EQ(p->counts.differing + p->counts.Skipped(), 5) << c.name;
    int64_t bytes = 0;
    for (const Chunk& k : p->copy) bytes += k.length;
    EXPECT_EQ(p->copy_bytes, bytes) << c.name;
  }
}

TEST(MakePlanTest, TrustingTheSourcesChanges) {
  const auto src = Source();
  struct Case {
    const char* name;
    std::vector<Chunk> changes;
    std::set<int64_t> journal;
    bool skip_zeros;
    std::vector<int64_t> copy;
    PlanCounts counts;
    const char* error;  // empty: the plan is made
  };
  // With everything changed, 10 in the journal and skip_zeros on, 20 is zero, 10 is journaled, and
  // 0, 30 and 40 are copied: counts 3, 0, 0, 1, 1.
  const Case cases[] = {
      {"no changes", {}, {}, false, {}, {0, 0, 5, 0, 0}, ""},
      {"everything changed (no state file)", src, {10}, true, {0, 30, 40}, {3, 0, 0, 1, 1}, ""},
      {"the last chunk grew", {{40, 3, "e"}}, {}, false, {40}, {1, 0, 4, 0, 0}, ""},
      {"a change with another checksum",
       {{10, 10, "other"}},
       {},
       false,
       {},
       {},
       "the source's changes of sdb disagree with its chunk list at offset 10"},
      {"a change with another length",
       {{40, 10, "e"}},
       {},
       false,
       {},
       {},
       "the source's changes of sdb disagree with its chunk list at offset 40"},
      {"a change the list does not hold",
       {{50, 10, "f"}},
       {},
       false,
       {},
       {},
       "the source's changes of sdb name chunks its chunk list does not hold"},
  };
  for (const Case& c : cases) {
    PlanInput in;
    in.disk = "sdb";
    in.mode = PlanMode::kTrustSource;
    in.source = &src;
    // The dest list stays null: in this mode MakePlan takes its second list from changes.
    in.changes = &c.changes;
    in.skip_zeros = c.skip_zeros;
    in.is_zero = [](const Chunk& k) { return k.checksum == "z"; };
    in.journaled = [&](const Chunk& k) { return c.journal.count(k.offset) > 0; };
    auto p = MakePlan(in);
    // A case that expects an error ends here, since a failed result holds no plan to compare.
    if (*c.error) {
      ASSERT_FALSE(p.ok()) << c.name;
      EXPECT_EQ(p.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(p.ok()) << c.name << ": " << p.error().message();
    EXPECT_EQ(Offsets(*p), c.copy) << c.name;
    EXPECT_EQ(p->counts.differing, c.counts.differing) << c.name;
    EXPECT_EQ(p->counts.identical, 0) << c.name;
    EXPECT_EQ(p->counts.unchanged, c.counts.unchanged) << c.name;
    EXPECT_EQ(p->counts.zero, c.counts.zero) << c.name;
    EXPECT_EQ(p->counts.journaled, c.counts.journaled) << c.name;
  }
}

// The first round takes offset 0 of disks 0 and 2 and passes over disk 1, which has nothing to
// copy. The later rounds find chunks on disk 0 alone, so its offsets 1 and 2 close the order.
TEST(RoundRobinTest, EveryDiskFromTheStart) {
  std::vector<DiskPlan> plans(3);
  plans[0].copy = {{0, 1, "a"}, {1, 1, "b"}, {2, 1, "c"}};
  plans[1].copy = {};
  plans[2].copy = {{0, 1, "x"}};
  auto order = RoundRobin(plans);
  std::vector<std::pair<size_t, int64_t>> got;
  for (const auto& [disk, chunk] : order) got.emplace_back(disk, chunk.offset);
  const std::vector<std::pair<size_t, int64_t>> want{{0, 0}, {2, 0}, {0, 1}, {0, 2}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(RoundRobin({}).empty());
}

}  // namespace
}  // namespace vsync::sync
