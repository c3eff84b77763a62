// vantor-sync converging on what the destination really holds: the two
// sides' checksums compared, sizes checked before anything is written,
// chunks larger than a checked write, a writer that restarts or dies, disks
// that progress together, and the verify command. Each case is judged by
// the lab devices' bytes and the exit status.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"
#include "tests/e2e/sync_lab.h"

DISKLAB_GUARD_ALL_TESTS();

namespace {

using namespace std::chrono_literals;
using namespace synclab;
using e2e::Child;

class ConvergeTest : public SyncTest {
 protected:
  e2e::ProgramResult Verify(const std::vector<std::string>& disks,
                            const std::vector<std::string>& extra = {}) {
    std::vector<std::string> a = SyncArgs(disks, extra);
    a[0] = "verify";
    return e2e::RunProgram(e2e::BinPath("vantor-sync"), a);
  }
  // The chunk lines of a journal, in the order they were written.
  std::vector<std::string> JournalChunks(const std::string& journal) {
    std::vector<std::string> out;
    for (const std::string& l : e2e::Lines(e2e::ReadWhole(journal))) {
      if (l.rfind("chunk\t", 0) == 0) out.push_back(l);
    }
    return out;
  }
  // Starts a copy of sdb into sdc in small chunks, one at a time, and
  // returns once it has written `chunks` of them.
  std::unique_ptr<Child> StartSlowCopy(const std::string& journal, int chunks) {
    FillMixed("/dev/sdb", 21);
    ZeroDev("/dev/sdc");
    StartReplicator({}, 65536);
    WaitChecksummed("sdb");
    auto sync = std::make_unique<Child>(
        e2e::BinPath("vantor-sync"),
        SyncArgs({"sdb:sdc"}, {"-journal", journal, "-parallelism", "1", "-token", "slow"}));
    for (int i = 0; i < 10000 && CountLines(journal, "chunk\t") < chunks; ++i)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(CountLines(journal, "chunk\t"), chunks);
    return sync;
  }
};

// Lines of the log (dates cut off) that name a chunk's retry; no chunk may
// have more than one.
void ExpectRetriesLoggedOncePerChunk(const std::string& err) {
  std::map<std::string, int> per_chunk;
  for (const std::string& l : e2e::Lines(err)) {
    size_t at = l.find("chunk sdb@");
    if (at == std::string::npos || l.find(" again") == std::string::npos) continue;
    per_chunk[l.substr(at, l.find(':', at) - at)]++;
  }
  for (const auto& [chunk, n] : per_chunk) EXPECT_EQ(n, 1) << chunk << "\n" << err;
}

TEST_F(ConvergeTest, TheDestinationDecidesWhatTravels) {
  FillMixed("/dev/sdb", 31);
  const std::string state = dir_ / "state.json";
  StartReplicator();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> extra;
    bool identical_after;  // cmp of the devices
    int64_t copied, identical;
  };
  const Case cases[] = {
      {"a foreign destination is copied in full",
       [] { WriteDev("/dev/sdc", 0, Random(16 << 20, 32)); },
       {"-state-out", state},
       true,
       32,
       0},
      {"a run repeated at once copies nothing", [] {}, {}, true, 0, 32},
      {"a destination written behind the copy's back is repaired",
       [] { WriteDev("/dev/sdc", 7 * kChunk + 5, "drift"); },
       {},
       true,
       1,
       31},
      // The replicator's state file says nothing changed; the destination
      // is blank all the same. Only its zero chunks need not travel.
      {"the state file against a blank destination",
       [&] {
         StartReplicator({"-state-file", state});
         ZeroDev("/dev/sdc");
       },
       {},
       true,
       29,
       3},
      // Trusting the source's changes keeps the old behaviour: nothing
      // changed on the source, so nothing travels, and the drift stays.
      {"-trust-source-changes does not read the destination",
       [&] {
         StartReplicator({"-state-file", state});
         WriteDev("/dev/sdc", 20 * kChunk, "drift");
       },
       {"-trust-source-changes"},
       false,
       0,
       0},
      {"the default mends it", [] {}, {}, true, 1, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = Sync({"sdb:sdc"}, c.extra);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(static_cast<bool>(Identical("/dev/sdb", "/dev/sdc")), c.identical_after);
    Summary s = ParseSummary(r.out);
    EXPECT_EQ(s.copied, c.copied) << r.out;
    EXPECT_EQ(s.differing, c.copied) << r.out;
    EXPECT_EQ(s.identical, c.identical) << r.out;
    EXPECT_EQ(s.failed, 0);
    const bool trusted = !c.extra.empty() && c.extra[0] == "-trust-source-changes";
    EXPECT_NE(r.out.find(trusted ? "chunks chosen from the source's changes"
                                 : "chunks chosen by comparing the source's checksums"),
              std::string::npos)
        << r.out;
    if (trusted) {
      EXPECT_EQ(s.unchanged, 32) << r.out;
    }
  }
}

TEST_F(ConvergeTest, DestinationSizeCheckedBeforeAnyWrite) {
  FillMixed("/dev/sdb", 41);
  StartReplicator();
  // A smaller destination: refused, in either mode, with no byte of it
  // changed and the disk released.
  WriteDev("/dev/sdd", 0, Random(8 << 20, 42));
  const std::string before = ReadDev("/dev/sdd");
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, std::vector<std::string>{"-trust-source-changes"}}) {
    auto r = Sync({"sdb:sdd"}, extra);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("destination sdd (8388608 bytes) is smaller than source sdb (16777216 "
                         "bytes)\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ReadDev("/dev/sdd") == before) << "the smaller destination was written";
    EXPECT_EQ(AcquireOther("sdd", "other"), 200);
    EXPECT_EQ(Release("sdd", "other"), 200);
  }

  // A larger one: the source onto its head, the rest as it was.
  const std::string tail(4 << 20, 'T');
  WriteDev("/dev/sdf", 16 << 20, tail);
  auto r = Sync({"sdb:sdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("destination sdf (20971520 bytes) is larger than source sdb (16777216 "
                       "bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdf", 16 << 20));
  EXPECT_TRUE(ReadDev("/dev/sdf", 16 << 20, 4 << 20) == tail);
  // And compared on its head only: a second run copies nothing.
  r = Sync({"sdb:sdf"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ParseSummary(r.out).copied, 0) << r.out;
}

TEST_F(ConvergeTest, ChunksLargerThanACheckedWrite) {
  // 100 MiB chunks (above the writer's 64 MiB for a checked write) on a
  // 112 MiB disk: one full chunk and a short one.
  WriteDev("/dev/sdh", 0, Random(112 << 20, 51));
  ZeroDev("/dev/sdi");
  StartReplicator({}, 100 << 20);
  auto r = Sync({"sdh:sdi"}, {"-parallelism", "2"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(ParseSummary(r.out).copied, 2) << r.out;
  EXPECT_TRUE(Identical("/dev/sdh", "/dev/sdi"));
  // The same without compression, after one byte of the destination
  // changed in the second piece of the big chunk.
  WriteDev("/dev/sdi", (64 << 20) + 17, "?");
  r = Sync({"sdh:sdi"}, {"-compression", "none"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(ParseSummary(r.out).copied, 1) << r.out;
  EXPECT_TRUE(Identical("/dev/sdh", "/dev/sdi"));
  // Each piece was a checked write of at most 64 MiB.
  int pieces = 0;
  for (const std::string& l : e2e::Lines(writer_->Stdout())) {
    if (l.find("\"POST /api/v1/dev/sdi ") == std::string::npos) continue;
    ++pieces;
    EXPECT_NE(l.find("\" 200 "), std::string::npos) << l;
  }
  EXPECT_EQ(pieces, 3 + 2);  // 64 + 36 + 12 MiB, then 64 + 36
}

TEST_F(ConvergeTest, WriterRestartedMidCopy) {
  const std::string journal = dir_ / "journal";
  auto sync = StartSlowCopy(journal, 20);
  const int port = wri_port_;
  writer_->Signal(SIGKILL);
  ASSERT_EQ(writer_->Wait(10s), 128 + SIGKILL);
  // The writer comes back once the client has found it away.
  for (int i = 0; i < 1000 && sync->Stderr().find("; writing it again") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(sync->Stderr().find("; writing it again"), std::string::npos) << sync->Stderr();
  StartWriter(port);
  ASSERT_EQ(sync->Wait(120s), 0) << sync->Stderr();
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  const std::string err = sync->Stderr();
  EXPECT_NE(err.find("the destination's disk sdc acquired again"), std::string::npos) << err;
  ExpectRetriesLoggedOncePerChunk(err);
  EXPECT_LT(CountLines(journal, "chunk\t"), 256 + 1);
}

TEST_F(ConvergeTest, WriterGoneForGood) {
  const std::string journal = dir_ / "journal";
  auto sync = StartSlowCopy(journal, 10);
  writer_->Signal(SIGKILL);
  ASSERT_EQ(writer_->Wait(10s), 128 + SIGKILL);
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_EQ(sync->Wait(60s), 1) << sync->Stderr();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 40s);
  const std::string err = sync->Stderr();
  int cause = 0;
  for (const std::string& l : e2e::Lines(err))
    cause += l.find("giving up: the destination answered no write for 30 s") != std::string::npos;
  EXPECT_EQ(cause, 1) << err;
  EXPECT_EQ(err.find("cannot release"), std::string::npos) << err;
  ExpectRetriesLoggedOncePerChunk(err);
  EXPECT_LT(CountLines(journal, "chunk\t"), 256) << "the copy ended before the writer died";
}

TEST_F(ConvergeTest, DisksOfDifferentSizesProgressTogether) {
  FillMixed("/dev/sdb", 61);
  ZeroDev("/dev/sdc");
  WriteDev("/dev/sdd", 0, Random(8 << 20, 62));
  ZeroDev("/dev/sde");
  StartReplicator({}, 65536);
  const std::string journal = dir_ / "journal";
  auto r =
      Sync({"sdb:sdc", "sdd:sde"}, {"-parallelism", "2", "-progress", "json", "-journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  EXPECT_TRUE(Identical("/dev/sdd", "/dev/sde"));
  // Taken in turn: among the first chunks written, both disks'; the
  // smaller disk done long before the larger one ends.
  auto chunks = JournalChunks(journal);
  ASSERT_GE(chunks.size(), 20u);
  int first_sdb = 0, first_sdd = 0;
  for (size_t i = 0; i < 10; ++i) {
    first_sdb += chunks[i].rfind("chunk\tsdb\t", 0) == 0;
    first_sdd += chunks[i].rfind("chunk\tsdd\t", 0) == 0;
  }
  EXPECT_GE(first_sdb, 3);
  EXPECT_GE(first_sdd, 3);
  // The JSON progress: whenever a line of the larger disk shows copied
  // chunks while both are copying, the smaller one's line beside it does
  // too; the last lines hold the summary's counts.
  simdjson::dom::parser parser;
  std::map<std::string, int64_t> copied;
  for (const std::string& l : e2e::Lines(r.err)) {
    if (l.empty() || l[0] != '{') continue;
    simdjson::dom::element e;
    ASSERT_EQ(parser.parse(l).get(e), simdjson::SUCCESS) << l;
    std::string_view disk, phase;
    ASSERT_EQ(e["disk"].get(disk), simdjson::SUCCESS);
    ASSERT_EQ(e["phase"].get(phase), simdjson::SUCCESS);
    int64_t n = 0;
    ASSERT_EQ(e["copied"].get(n), simdjson::SUCCESS);
    copied[std::string(disk)] = n;
    // Taken in turn, two at a time: once sdb's fourth chunk is written,
    // at least one of sdd's first two is.
    if (disk == "sdd:sde" && phase == "copying" && copied["sdb:sdc"] > 3) {
      EXPECT_GT(n, 0) << l;
    }
  }
  EXPECT_EQ(copied["sdb:sdc"], ParseSummary(r.out, "sdb").copied);
  EXPECT_EQ(copied["sdd:sde"], ParseSummary(r.out, "sdd").copied);
  auto last = LastJson(r.err);
  EXPECT_EQ(JsonInt(last["sdd:sde"], "differing"), 128);
  EXPECT_EQ(JsonInt(last["sdb:sdc"], "identical") + JsonInt(last["sdb:sdc"], "differing"), 256);
}

TEST_F(ConvergeTest, VerifyComparesWithoutWriting) {
  FillMixed("/dev/sdb", 71);
  WriteDev("/dev/sdc", 0, Random(16 << 20, 72));
  StartReplicator();
  auto r = Sync({"sdb:sdc"}, {"-verify"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("verified: the destination holds the source's checksums"), std::string::npos)
      << r.out;

  auto v = Verify({"sdb:sdc"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_NE(v.out.find("sdb -> sdc: 32 chunks: identical 32, differing 0\n"), std::string::npos)
      << v.out;

  // One byte of the destination changes: verify names its chunk.
  WriteDev("/dev/sdc", 12 * kChunk + 3, "!");
  const std::string changed = ReadDev("/dev/sdc");
  v = Verify({"sdb:sdc"});
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_NE(v.out.find("sdb -> sdc: chunk at offset " + std::to_string(12 * kChunk) + " (" +
                       std::to_string(kChunk) + " bytes) differs\n"),
            std::string::npos)
      << v.out;
  EXPECT_NE(v.out.find("sdb -> sdc: 32 chunks: identical 31, differing 1\n"), std::string::npos)
      << v.out;
  v = Verify({"sdb:sdc"}, {"-json"});
  EXPECT_EQ(v.status, 1) << v.err;
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  ASSERT_EQ(parser.parse(v.out).get(e), simdjson::SUCCESS) << v.out;
  EXPECT_FALSE(bool(e["identical"]));
  EXPECT_EQ(int64_t(e["disks"].at(0)["differing"]), 1);
  EXPECT_EQ(int64_t(e["disks"].at(0)["differing-chunks"].at(0)["offset"]), 12 * kChunk);
  EXPECT_EQ(int64_t(e["disks"].at(0)["differing-chunks"].at(0)["length"]), kChunk);
  // Nothing was written, and the disk is free again.
  EXPECT_TRUE(ReadDev("/dev/sdc") == changed);
  EXPECT_EQ(AcquireOther("sdc", "other"), 200);
  EXPECT_EQ(Release("sdc", "other"), 200);

  // Usage errors.
  EXPECT_EQ(Verify({}).status, 2);
  EXPECT_EQ(Verify({"sdb:sdc"}, {"-nope"}).status, 2);
}

}  // namespace
