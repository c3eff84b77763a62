#include "vantor-sync/progress/progress.h"

#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <string>

namespace vsync::progress {
namespace {

DiskProgress Sample() {
  DiskProgress p;
  p.disk = "sdb:sdc";
  p.phase = "copying";
  p.checksum_percent = 100;
  p.chunks_total = 10;
  p.copied = 3;
  p.skipped = 2;
  p.failed = 1;
  p.bytes_total = 100 << 20;
  p.bytes_done = 60 << 20;
  p.differing = 5;
  p.identical = 1;
  p.zero = 1;
  p.journaled = 0;
  p.bytes_read = 40 << 20;
  p.wire_bytes = 20 << 20;
  // 10 MiB chunks: 4 copied or failed of 5 to copy.
  p.copy_bytes_total = 50 << 20;
  p.copy_bytes_done = 40 << 20;
  p.elapsed_seconds = 2;
  return p;
}

TEST(ProgressTest, JsonLineParsesWithEveryCount) {
  DiskProgress p = Sample();
  p.disk = "we\"ird\\ <name>\n";
  std::string line = JsonLine(p);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  simdjson::dom::parser parser;
  simdjson::dom::element e;
  ASSERT_EQ(parser.parse(line).get(e), simdjson::SUCCESS) << line;
  EXPECT_EQ(std::string_view(e["disk"].get_string().value()), p.disk);
  EXPECT_EQ(std::string_view(e["phase"].get_string().value()), "copying");
  EXPECT_EQ(int64_t(e["chunks-done"]), 6);
  EXPECT_EQ(int64_t(e["chunks-total"]), 10);
  EXPECT_EQ(int64_t(e["copied"]), 3);
  EXPECT_EQ(int64_t(e["skipped"]), 2);
  EXPECT_EQ(int64_t(e["failed"]), 1);
  EXPECT_EQ(int64_t(e["bytes-done"]), 60 << 20);
  EXPECT_EQ(int64_t(e["bytes-total"]), 100 << 20);
  EXPECT_EQ(int64_t(e["bytes-read"]), 40 << 20);
  EXPECT_EQ(int64_t(e["wire-bytes"]), 20 << 20);
  EXPECT_EQ(int64_t(e["differing"]), 5);
  EXPECT_EQ(int64_t(e["identical"]), 1);
  EXPECT_EQ(int64_t(e["zero"]), 1);
  EXPECT_EQ(int64_t(e["journaled"]), 0);
  EXPECT_EQ(int64_t(e["rate-bytes-per-second"]), 20 << 20);
  // 10 MiB still to copy at 20 MiB/s: half a second (rounded up).
  EXPECT_EQ(int64_t(e["eta-seconds"]), 1);
  EXPECT_DOUBLE_EQ(double(e["elapsed-seconds"]), 2.0);
}

TEST(ProgressTest, EtaFromTheBytesStillToCopy) {
  DiskProgress p = Sample();
  p.copy_bytes_total = 100 << 20;
  p.copy_bytes_done = 10 << 20;
  p.elapsed_seconds = 1;
  EXPECT_DOUBLE_EQ(p.Eta(), 9);
  // Skipped chunks settle in no time and do not make the rest look fast:
  // most of the disk settled, the pace is still that of the copy.
  p.bytes_done = p.bytes_total - (90 << 20);
  EXPECT_DOUBLE_EQ(p.Eta(), 9);
  p.copy_bytes_done = p.copy_bytes_total;
  EXPECT_EQ(p.Eta(), 0);
}

TEST(ProgressTest, EtaUnknownUntilSomethingMoved) {
  DiskProgress p = Sample();
  p.bytes_read = 0;
  p.bytes_done = 0;
  p.copy_bytes_done = 0;
  EXPECT_LT(p.Eta(), 0);
  p.phase = "checksumming";
  EXPECT_LT(p.Eta(), 0);
  p.phase = "done";
  EXPECT_EQ(p.Eta(), 0);
}

TEST(ProgressTest, TextLineOfEachWaitingPhase) {
  DiskProgress p = Sample();
  p.phase = "checksumming";
  p.checksum_percent = 42;
  EXPECT_EQ(TextLine(p), "sdb:sdc    checksumming  42%");
  p.phase = "comparing";
  EXPECT_EQ(TextLine(p), "sdb:sdc    comparing   (the destination's checksums)");
}

TEST(ProgressTest, Modes) {
  struct Case {
    const char* text;
    bool tty;
    bool ok;
    Mode want;
  };
  const Case cases[] = {
      {"auto", true, true, Mode::kTerminal}, {"auto", false, true, Mode::kPlain},
      {"plain", true, true, Mode::kPlain},   {"json", true, true, Mode::kJson},
      {"none", false, true, Mode::kNone},    {"JSON", false, false, Mode::kNone},
      {"", false, false, Mode::kNone},
  };
  for (const Case& c : cases) {
    auto m = ParseMode(c.text, c.tty);
    ASSERT_EQ(m.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*m, c.want) << c.text;
    }
  }
}

// What a reporter writes, read back through a pipe.
std::string Written(Mode mode, int updates) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  {
    Reporter r(mode, fds[1]);
    std::vector<DiskProgress> disks{Sample(), Sample()};
    disks[1].disk = "sdd";
    for (int i = 0; i < updates; ++i) r.Update(disks);
    disks[0].phase = "done";
    r.Update(disks);  // a phase change is always shown
    r.Finish(disks);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  return out;
}

TEST(ReporterTest, EachModeWritesItsForm) {
  // Updates within the interval are dropped: the first, the phase change
  // and the finish remain, two lines each.
  std::string json = Written(Mode::kJson, 50);
  size_t lines = 0;
  simdjson::dom::parser parser;
  for (size_t start = 0; start < json.size();) {
    size_t nl = json.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    simdjson::dom::element e;
    EXPECT_EQ(parser.parse(json.substr(start, nl - start)).get(e), simdjson::SUCCESS);
    start = nl + 1;
    ++lines;
  }
  EXPECT_EQ(lines, 6u);

  std::string plain = Written(Mode::kPlain, 50);
  EXPECT_EQ(plain.find('\033'), std::string::npos);
  EXPECT_NE(plain.find("sdb:sdc    copying      60%  6/10 chunks  21.0 MB/s  ETA 0:01  1 failed\n"),
            std::string::npos)
      << plain;

  // On a terminal each redraw goes back up over the two lines drawn.
  std::string tty = Written(Mode::kTerminal, 1);
  EXPECT_EQ(tty.rfind("\r\033[2K", 0), 0u) << tty;
  EXPECT_NE(tty.find("\r\033[2A"), std::string::npos);

  EXPECT_EQ(Written(Mode::kNone, 5), "");
}

}  // namespace
}  // namespace vsync::progress
