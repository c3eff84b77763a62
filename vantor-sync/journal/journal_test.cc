/*
 * Exercises the journal through real files, each test in a temporary directory of its own. Most
 * tests write a journal, close it and open it again, because what matters is what a later run
 * reads back. Closing comes first each time, as an open journal holds a lock that would refuse the
 * next Open. Damaged and foreign files are made by writing raw text around the class.
 */
#include "vantor-sync/journal/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vsync::journal {
namespace {

const char kSrc[] = "https://src.example:4433";
const char kDst[] = "https://dst.example:6677";
// The baseline disk: the tests for foreign journals change one of its last three fields at a time.
const DiskKey kSdb{"sdb", "sdc", 4096, "sha256"};

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vsync-journal-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    path_ = dir_ + "/journal";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes the bytes as given, with no line end added, so a test can leave a torn line. It creates
  // the file when there is none, which the damaged-file cases rely on.
  void Append(const std::string& s) const {
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    out << s;
  }
  // A journal of sdb with two chunks recorded, closed again.
  void MakeTwoChunks() const {
    // j is destroyed when the helper returns, which releases the lock so that the test can open
    // the same path.
    auto j = Journal::Open(path_, kSrc, kDst);
    ASSERT_TRUE(j.ok()) << j.error().message();
    // An Error tests true on failure, so ASSERT_FALSE here means that the call succeeded.
    ASSERT_FALSE((*j)->BeginDisk(kSdb));
    ASSERT_FALSE((*j)->Record("sdb", 0, 4096, "aa"));
    // Shorter than the chunk size, like the last chunk of a disk of 4196 bytes: 4096 + 100.
    ASSERT_FALSE((*j)->Record("sdb", 4096, 100, "bb"));
  }
  std::string dir_, path_;
};

TEST_F(JournalTest, RecordsSurviveReopenAndMatchExactly) {
  MakeTwoChunks();
  auto j = Journal::Open(path_, kSrc, kDst);
  ASSERT_TRUE(j.ok()) << j.error().message();
  ASSERT_FALSE((*j)->BeginDisk(kSdb));
  EXPECT_EQ((*j)->Count("sdb"), 2u);
  EXPECT_TRUE((*j)->Done("sdb", 0, 4096, "aa"));
  EXPECT_TRUE((*j)->Done("sdb", 4096, 100, "bb"));
  // Another checksum (the source changed since), another length (the disk
  // grew), another offset or disk: not done.
  EXPECT_FALSE((*j)->Done("sdb", 0, 4096, "ab"));
  EXPECT_FALSE((*j)->Done("sdb", 4096, 4096, "bb"));
  EXPECT_FALSE((*j)->Done("sdb", 8192, 4096, "aa"));
  EXPECT_FALSE((*j)->Done("sdd", 0, 4096, "aa"));
  // A later record of the same chunk replaces the earlier one.
  ASSERT_FALSE((*j)->Record("sdb", 0, 4096, "cc"));
  // Closes the journal and frees its lock; without this the next Open would fail as in use.
  j->reset();
  auto again = Journal::Open(path_, kSrc, kDst);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->Done("sdb", 0, 4096, "cc"));
  EXPECT_FALSE((*again)->Done("sdb", 0, 4096, "aa"));
}

TEST_F(JournalTest, TornLastLineIsIgnoredAndCutOff) {
  MakeTwoChunks();
  Append("chunk\tsdb\t8192\t4096\tdd");  // killed in the middle of a line
  {
    auto j = Journal::Open(path_, kSrc, kDst);
    ASSERT_TRUE(j.ok()) << j.error().message();
    EXPECT_EQ((*j)->Count("sdb"), 2u);
    EXPECT_FALSE((*j)->Done("sdb", 8192, 4096, "dd"));
    // The disk is already known from the file, so this adds no line, and the chunk line recorded
    // next directly follows the "bb" line.
    ASSERT_FALSE((*j)->BeginDisk(kSdb));
    ASSERT_FALSE((*j)->Record("sdb", 8192, 4096, "ee"));
  }
  // The new line starts on a line of its own, and the file reads back whole.
  EXPECT_NE(Read().find("\t100\tbb\nchunk\tsdb\t8192\t4096\tee\n"), std::string::npos) << Read();
  auto j = Journal::Open(path_, kSrc, kDst);
  ASSERT_TRUE(j.ok()) << j.error().message();
  // The two original chunks and the one recorded after the cut; the torn line added nothing.
  EXPECT_EQ((*j)->Count("sdb"), 3u);
  EXPECT_TRUE((*j)->Done("sdb", 8192, 4096, "ee"));
}

TEST_F(JournalTest, ForeignOrDamagedJournalsAreRefused) {
  MakeTwoChunks();
  // Another job's source or destination.
  for (auto [src, dst] :
       {std::pair{"https://other:4433", kDst}, std::pair{kSrc, "https://other:1"}}) {
    auto j = Journal::Open(path_, src, dst);
    ASSERT_FALSE(j.ok());
    EXPECT_NE(j.error().message().find("belongs to another job"), std::string::npos)
        << j.error().message();
  }
  // The same disk with another destination, chunk size or algorithm.
  const DiskKey others[] = {{"sdb", "sdd", 4096, "sha256"},
                            {"sdb", "sdc", 8192, "sha256"},
                            {"sdb", "sdc", 4096, "xxhash"}};
  // Open succeeds here because the header names the right job. The mismatch can only show once
  // BeginDisk compares the disk with its recorded line. Each pass closes its journal before the
  // next one opens it.
  for (const DiskKey& k : others) {
    auto j = Journal::Open(path_, kSrc, kDst);
    ASSERT_TRUE(j.ok());
    Error err = (*j)->BeginDisk(k);
    ASSERT_TRUE(err) << k.dest_disk << " " << k.chunk_size << " " << k.algorithm;
    EXPECT_NE(err.message().find("belongs to another job"), std::string::npos);
  }
  // A file that is not a journal, or a damaged complete line before the end.
  const std::string bad[] = {
      "#!/bin/sh\nrm -rf /\n",
      std::string("vantor-sync-journal\t1\t") + kSrc + "\t" + kDst + "\nchunk\tsdb\tx\t1\taa\n",
      std::string("vantor-sync-journal\t1\t") + kSrc + "\t" + kDst +
          "\nchunk\tsdb\t0\t1\taa\n",  // a chunk of a disk never declared
      std::string("vantor-sync-journal\t9\t") + kSrc + "\t" + kDst + "\n",
  };
  // The texts fail for different reasons: a first line with one field instead of four, an offset
  // that is not a number, a chunk without its disk line, and version 9.
  for (const std::string& text : bad) {
    // Append adds to the end of a file, so without the removal each text would land behind the one
    // before and its own fault would not be reached.
    std::filesystem::remove(path_);
    Append(text);
    auto j = Journal::Open(path_, kSrc, kDst);
    EXPECT_FALSE(j.ok()) << text;
  }
}

TEST_F(JournalTest, TokenIsKeptForTheNextRun) {
  {
    auto j = Journal::Open(path_, kSrc, kDst);
    ASSERT_TRUE(j.ok());
    EXPECT_EQ((*j)->Token(), "");
    ASSERT_FALSE((*j)->SetToken("t1"));
    ASSERT_FALSE((*j)->SetToken("t2"));
    // A tab would split the token into two fields when read back. The refused call writes nothing,
    // so "t2" is still the last token found after reopening.
    EXPECT_TRUE((*j)->SetToken("a\tb"));
  }
  auto j = Journal::Open(path_, kSrc, kDst);
  ASSERT_TRUE(j.ok()) << j.error().message();
  EXPECT_EQ((*j)->Token(), "t2");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both opens happen in one process. That is enough, because flock treats each open of the file as
// a separate holder.
TEST_F(JournalTest, SecondUserIsLockedOut) {
  auto first = Journal::Open(path_, kSrc, kDst);
  ASSERT_TRUE(first.ok());
  auto second = Journal::Open(path_, kSrc, kDst);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("in use"), std::string::npos);
  first->reset();
  EXPECT_TRUE(Journal::Open(path_, kSrc, kDst).ok());
}

TEST_F(JournalTest, UnwritablePlaceFails) {
  // O_CREAT makes the file but not its parent directory, so open fails with ENOENT.
  auto j = Journal::Open(dir_ + "/missing/journal", kSrc, kDst);
  ASSERT_FALSE(j.ok());
  EXPECT_NE(j.error().message().find("no such file or directory"), std::string::npos)
      << j.error().message();
}

}  // namespace
}  // namespace vsync::journal
