// vantor-sync end to end: both services on loopback over lab disks, the
// client as a child process; the destination compared byte for byte with
// the source after each copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>
#include <set>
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

// The source's changes since its state file, trusted (the destination is
// not read).
TEST_F(SyncTest, FullCopyThenOnlyTheChangedChunks) {
  FillMixed("/dev/sdb", 1);
  ZeroDev("/dev/sdc");
  const std::string state = dir_ / "state.json";
  StartReplicator();

  // The first copy: every chunk travels, JSON progress for programs.
  auto first =
      Sync({"sdb:sdc"}, {"-state-out", state, "-progress", "json", "-trust-source-changes"});
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  Summary s = ParseSummary(first.out);
  EXPECT_EQ(s.chunks, 32);
  EXPECT_EQ(s.copied, 32);
  EXPECT_EQ(s.failed, 0);
  EXPECT_EQ(s.read, DevSize("/dev/sdb"));
  EXPECT_LT(s.wire, s.read);  // text and zeros compress
  // Each JSON line parses as an object of the disk; the last one's counts
  // are the summary's.
  auto last = LastJson(first.err);
  ASSERT_EQ(last.size(), 1u) << first.err;
  const std::string& j = last["sdb:sdc"];
  EXPECT_NE(j.find("\"phase\":\"done\""), std::string::npos) << j;
  EXPECT_EQ(JsonInt(j, "copied"), s.copied);
  EXPECT_EQ(JsonInt(j, "skipped"), s.skipped);
  EXPECT_EQ(JsonInt(j, "failed"), s.failed);
  EXPECT_EQ(JsonInt(j, "chunks-done"), s.chunks);
  EXPECT_EQ(JsonInt(j, "chunks-total"), s.chunks);
  EXPECT_EQ(JsonInt(j, "bytes-read"), s.read);
  EXPECT_EQ(JsonInt(j, "wire-bytes"), s.wire);
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  // The reads went over HTTP/1.1 (a connection of its own for each chunk in
  // flight, spread over the client's lanes).
  int device_reads = 0;
  for (const std::string& l : e2e::Lines(replicator_->Stdout())) {
    if (l.find("GET /device/sdb ") == std::string::npos) continue;
    ++device_reads;
    EXPECT_NE(l.find("HTTP/1.1\" 206"), std::string::npos) << l;
  }
  EXPECT_EQ(device_reads, 32);

  // Three chunks change (the first, one in the middle, the short last one);
  // the replicator starts again from the state file.
  WriteDev("/dev/sdb", 100, "changed");
  WriteDev("/dev/sdb", 15 * kChunk + 7, Random(3000, 9));
  WriteDev("/dev/sdb", 31 * kChunk + 10, "x");
  StartReplicator({"-state-file", state});
  auto second =
      Sync({"sdb:sdc"}, {"-state-out", state, "-compression", "none", "-trust-source-changes"});
  ASSERT_EQ(second.status, 0) << second.err << second.out;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  s = ParseSummary(second.out);
  EXPECT_EQ(s.copied, 3);
  EXPECT_EQ(s.unchanged, 29);
  EXPECT_EQ(s.failed, 0);
  // Without compression what travels is exactly what was read.
  EXPECT_EQ(s.wire, s.read);
  EXPECT_EQ(s.read, 2 * kChunk + 512);

  // Nothing changed since: nothing travels, and the destination is
  // released again.
  StartReplicator({"-state-file", state});
  auto third = Sync({"sdb:sdc"}, {"-state-out", state, "-trust-source-changes"});
  ASSERT_EQ(third.status, 0) << third.err;
  s = ParseSummary(third.out);
  EXPECT_EQ(s.copied, 0);
  EXPECT_EQ(s.unchanged, 32);
  EXPECT_EQ(AcquireOther("sdc", "someone-else"), 200);
  EXPECT_EQ(Release("sdc", "someone-else"), 200);
}

// A disk of random bytes (the first half), text (a quarter) and zeros,
// by whole chunks, copied with adaptive compression, the default: the
// random chunks travel plain and the others as gzip, and the copy is the
// source byte for byte, in no more bytes on the wire than compressing
// every chunk with gzip (within 2%).
TEST_F(SyncTest, AdaptiveCompressionOfAMixedDisk) {
  const int64_t size = DevSize("/dev/sdb");
  std::string text;
  while (static_cast<int64_t>(text.size()) < 8 * kChunk)
    text += "2026/12/20 05:00:00 GET /api/v1/dev/sdb/chunks 200 1432 a log line\n";
  text.resize(static_cast<size_t>(8 * kChunk));
  std::string img = Random(static_cast<size_t>(16 * kChunk), 21) + text;
  img.resize(static_cast<size_t>(size), '\0');
  WriteDev("/dev/sdb", 0, img);
  StartReplicator();

  int64_t wire[2] = {0, 0};  // adaptive, gzip
  for (int gzip = 0; gzip < 2; ++gzip) {
    SCOPED_TRACE(gzip ? "gzip" : "adaptive");
    // Every chunk differs on the destination, so every one travels.
    WriteDev("/dev/sdc", 0, Random(static_cast<size_t>(size), 22 + gzip));
    std::vector<std::string> extra{"-parallelism", "4"};
    if (gzip) extra.insert(extra.end(), {"-compression", "gzip"});
    auto r = Sync({"sdb:sdc"}, extra);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
    Summary s = ParseSummary(r.out);
    EXPECT_EQ(s.copied, 32);
    EXPECT_EQ(s.read, size);
    wire[gzip] = s.wire;
    if (gzip) break;
    // Chunks 0 to 15 are random and the 512-byte last one is too short to
    // compress: their log lines give their whole length. The others shrink
    // to almost nothing.
    int plain = 0, compressed = 0;
    for (const std::string& l : e2e::Lines(replicator_->Stdout())) {
      if (l.find("GET /device/sdb ") == std::string::npos) continue;
      int64_t logged = std::stoll(l.substr(l.rfind(' ') + 1));
      if (logged == kChunk || logged == 512) {
        ++plain;
      } else {
        EXPECT_LT(logged, kChunk / 20) << l;
        ++compressed;
      }
    }
    EXPECT_EQ(plain, 17);
    EXPECT_EQ(compressed, 15);
    EXPECT_GE(s.wire, 16 * kChunk + 512);
  }
  EXPECT_LE(wire[0], wire[1] + wire[1] / 50) << "adaptive " << wire[0] << ", gzip " << wire[1];
}

TEST_F(SyncTest, SkipZerosOnAZeroedDestination) {
  FillMixed("/dev/sdb", 2);
  ZeroDev("/dev/sdc");
  StartReplicator();
  auto r = Sync({"sdb:sdc"}, {"-skip-zeros", "-parallelism", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  Summary s = ParseSummary(r.out);
  // Chunks 8, 9 and 11 are all zero; chunk 10 ends in a one and travels.
  EXPECT_EQ(s.zero, 3);
  EXPECT_EQ(s.copied, 29);
}

TEST_F(SyncTest, TwoDisksAtOnce) {
  FillMixed("/dev/sdb", 3);
  ZeroDev("/dev/sdc");
  WriteDev("/dev/sdd", 0, Random(static_cast<size_t>(DevSize("/dev/sdd")), 4));
  WriteDev("/dev/sde", 0,
           Random(static_cast<size_t>(DevSize("/dev/sde")), 5));  // old data to overwrite
  StartReplicator();
  auto r = Sync({"sdb:sdc", "sdd:sde"}, {"-parallelism", "6", "-progress", "json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  EXPECT_TRUE(Identical("/dev/sdd", "/dev/sde"));
  // The zero chunks of sdb are already on the zeroed sdc.
  EXPECT_EQ(ParseSummary(r.out, "sdb").copied, 29);
  EXPECT_EQ(ParseSummary(r.out, "sdd").chunks, (8 << 20) / kChunk + 1);
  EXPECT_EQ(ParseSummary(r.out).copied, 29 + (8 << 20) / kChunk + 1);
  auto last = LastJson(r.err);
  EXPECT_EQ(last.size(), 2u);
  EXPECT_EQ(JsonInt(last["sdd:sde"], "copied"), ParseSummary(r.out, "sdd").copied);
}

TEST_F(SyncTest, DiskGrownBetweenRuns) {
  const std::string state = dir_ / "state.json";
  const std::string old = Random(6 << 20, 6);
  WriteDev("/dev/sdf", 0, old);
  ZeroDev("/dev/sdg");
  StartReplicator({}, 1 << 20);
  auto first = Sync({"sdf:sdg"}, {"-state-out", state, "-trust-source-changes"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(ParseSummary(first.out).copied, 6);

  // The same disk, bigger: the old bytes, then four more MiB.
  replicator_.reset();
  ASSERT_EQ(disklab::Run({"remove", "sdf"}), 0);
  ASSERT_EQ(disklab::Run({"add", "sdf:10M"}), 0);
  WriteDev("/dev/sdf", 0, old + Random(4 << 20, 7));
  StartReplicator({"-state-file", state}, 1 << 20);
  auto second = Sync({"sdf:sdg"}, {"-state-out", state, "-trust-source-changes"});
  ASSERT_EQ(second.status, 0) << second.err;
  Summary s = ParseSummary(second.out);
  EXPECT_EQ(s.chunks, 10);
  EXPECT_EQ(s.unchanged, 6);
  EXPECT_EQ(s.copied, 4);
  EXPECT_TRUE(Identical("/dev/sdf", "/dev/sdg", 10 << 20));
}

TEST_F(SyncTest, KilledCopyResumesFromItsJournal) {
  FillMixed("/dev/sdb", 8);
  ZeroDev("/dev/sdc");
  const std::string journal = dir_ / "journal";
  // Small chunks and one at a time: a copy long enough to be cut.
  StartReplicator({}, 65536);
  WaitChecksummed("sdb");
  {
    Child sync(e2e::BinPath("vantor-sync"),
               SyncArgs({"sdb:sdc"}, {"-journal", journal, "-parallelism", "1"}));
    for (int i = 0; i < 5000 && CountLines(journal, "chunk\t") < 20; ++i)
      std::this_thread::sleep_for(1ms);
    sync.Signal(SIGKILL);
    EXPECT_EQ(sync.Wait(10s), 128 + SIGKILL);
  }
  const int recorded = CountLines(journal, "chunk\t");
  ASSERT_GE(recorded, 20);
  ASSERT_LT(recorded, 256) << "the copy ended before it was killed";
  std::set<std::string> before;
  for (const std::string& l : e2e::Lines(e2e::ReadWhole(journal))) {
    if (l.rfind("chunk\t", 0) == 0) before.insert(l);
  }

  // The disk is still held under the killed run's token, which the
  // journal kept: the run started again takes it over.
  auto r = Sync({"sdb:sdc"}, {"-journal", journal});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
  Summary s = ParseSummary(r.out);
  EXPECT_EQ(s.journaled, recorded);
  // The zero chunks (31 of 64 KiB) are on the zeroed destination already;
  // so is a chunk the killed run had written but not yet journaled (one at
  // most, one at a time): the destination's checksum finds it identical.
  EXPECT_GE(s.identical, 31);
  EXPECT_LE(s.identical, 32);
  EXPECT_EQ(s.identical + s.copied, 256 - recorded);
  // No chunk recorded before was written again.
  int again = 0;
  for (const std::string& l : e2e::Lines(e2e::ReadWhole(journal))) again += before.count(l);
  EXPECT_EQ(again, recorded);                                    // each old line once, as it was
  EXPECT_EQ(CountLines(journal, "chunk\t"), 256 - s.identical);  // every chunk copied
}

TEST_F(SyncTest, InterruptReleasesTheDestination) {
  FillMixed("/dev/sdb", 10);
  StartReplicator({}, 65536);
  WaitChecksummed("sdb");
  struct Case {
    int sig;
    int status;
    const char* message;
  };
  for (const Case& c :
       {Case{SIGINT, 130, "interrupted by SIGINT"}, Case{SIGTERM, 143, "interrupted by SIGTERM"}}) {
    const std::string journal = dir_ / ("journal" + std::to_string(c.sig));
    Child sync(e2e::BinPath("vantor-sync"),
               SyncArgs({"sdb:sdc"}, {"-journal", journal, "-parallelism", "1", "-token", "mine"}));
    for (int i = 0; i < 5000 && CountLines(journal, "chunk\t") < 5; ++i)
      std::this_thread::sleep_for(1ms);
    sync.Signal(c.sig);
    EXPECT_EQ(sync.Wait(30s), c.status) << sync.Stderr();
    EXPECT_NE(sync.Stderr().find(c.message), std::string::npos) << sync.Stderr();
    EXPECT_LT(CountLines(journal, "chunk\t"), 256) << "the copy ended before the signal";
    // Released: another token may take the disk now.
    EXPECT_EQ(AcquireOther("sdc", "another"), 200);
    EXPECT_EQ(Release("sdc", "another"), 200);
    // And the journal finishes the job.
    auto r = Sync({"sdb:sdc"}, {"-journal", journal});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Identical("/dev/sdb", "/dev/sdc"));
    EXPECT_GE(ParseSummary(r.out).journaled, 5);
    ZeroDev("/dev/sdc");
  }
}

TEST_F(SyncTest, FailedChecksummingOnTheSourceIsReported) {
  // A state file that gives sdd an algorithm the replicator cannot run:
  // its checksumming ends in "error".
  const std::string state = dir_ / "bad-state.json";
  {
    std::ofstream out(state);
    out << R"([{"device-path": "/dev/sdd", "device-name": "sdd", "size": 1024, "checksum-algorithm": "md5", "chunk-size": 1048576}])";
  }
  StartReplicator({"-state-file", state});
  auto r = Sync({"sdd:sde"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("checksumming of sdd failed on the source: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("md5"), std::string::npos) << r.err;
}

TEST_F(SyncTest, ChunkChangedAfterChecksummingIsNotCopied) {
  FillMixed("/dev/sdb", 11);
  const std::string sentinel(static_cast<size_t>(kChunk), 'S');
  ZeroDev("/dev/sdc");
  WriteDev("/dev/sdc", 5 * kChunk, sentinel);
  const std::string state = dir_ / "state.json";
  StartReplicator();
  WaitChecksummed("sdb");
  // The source changes under the replicator's checksums.
  WriteDev("/dev/sdb", 5 * kChunk + 1000, "tampered");
  auto r = Sync({"sdb:sdc"}, {"-state-out", state});
  EXPECT_EQ(r.status, 1) << r.err;
  Summary s = ParseSummary(r.out);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.copied, 28);
  EXPECT_EQ(s.identical, 3);  // the zero chunks
  EXPECT_NE(r.err.find("chunk sdb@" + std::to_string(5 * kChunk)), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("checksum mismatch"), std::string::npos) << r.err;
  // The changed chunk never reached the destination, and no state file
  // claims that it did.
  EXPECT_EQ(ReadDev("/dev/sdc", 5 * kChunk, kChunk), sentinel);
  struct stat st {};
  EXPECT_NE(stat(state.c_str(), &st), 0);
}

TEST_F(SyncTest, ClearFailures) {
  StartReplicator();
  struct Case {
    std::vector<std::string> disks;
    std::vector<std::string> extra;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"nosuch"}, {}, 1, "the source has no disk nosuch"},
      {{"sdb:nosuch"}, {}, 1, "cannot acquire the destination's disk nosuch"},
      {{"sdb"}, {"-compression", "br"}, 2, "-compression must be adaptive, gzip or none"},
      {{"/dev/sdb"}, {}, 2, "invalid disk /dev/sdb"},
      {{}, {}, 2, "no disk given"},
      {{"sdb"}, {"-progress", "fancy"}, 2, "invalid progress mode"},
      {{"sdb"}, {"-nope"}, 2, "flag provided but not defined: -nope"},
  };
  for (const Case& c : cases) {
    auto r = Sync(c.disks, c.extra);
    EXPECT_EQ(r.status, c.status) << c.message << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A destination held by somebody else is not taken.
  ASSERT_EQ(AcquireOther("sdc", "holder"), 200);
  auto r = Sync({"sdb:sdc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("disk already acquired by other client"), std::string::npos) << r.err;
  EXPECT_EQ(Release("sdc", "holder"), 200);
}

TEST_F(SyncTest, StatusTable) {
  StartReplicator();
  WaitChecksummed("sdb");
  auto r =
      e2e::RunProgram(e2e::BinPath("vantor-sync"),
                      {"status", "-source", Src(), "-ca-cert", *certs_ / "ca-cert.pem", "-cert",
                       *certs_ / "client-cert.pem", "-key", *certs_ / "client-key.pem"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = e2e::Lines(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("NAME", 0), 0u);
  bool found = false;
  for (const auto& l : lines) {
    if (l.rfind("sdb ", 0) != 0) continue;
    found = true;
    EXPECT_NE(l.find("16777216"), std::string::npos) << l;
    EXPECT_NE(l.find("sha256"), std::string::npos) << l;
    EXPECT_NE(l.find(std::to_string(kChunk)), std::string::npos) << l;
    EXPECT_NE(l.find("idle"), std::string::npos) << l;
    EXPECT_NE(l.find("100%"), std::string::npos) << l;
  }
  EXPECT_TRUE(found) << r.out;
  // A client without the CA's trust is refused, clearly.
  auto bad =
      e2e::RunProgram(e2e::BinPath("vantor-sync"),
                      {"status", "-source", Src(), "-ca-cert", *certs_ / "client-cert.pem", "-cert",
                       *certs_ / "client-cert.pem", "-key", *certs_ / "client-key.pem"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("cannot read the source's disks"), std::string::npos) << bad.err;
}

}  // namespace
