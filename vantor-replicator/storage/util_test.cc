// The probe's readers and parsers over ordinary files; nothing here opens a
// block device (those paths are covered in the disk lab, util_lab_test.cc).
#include "vantor-replicator/storage/util.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vantor-replicator/errors/error.h"

namespace replicator::storage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Gives a test its own directory under the system temp path and removes the whole tree when the
// object dies, even after a failed ASSERT has left the test early. Helpers take paths relative to
// that directory and hand back full ones. Keep it a local or a fixture member: a copy would delete
// the same tree at its own end.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer it is given, so the template has to be a writable
    // string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "probe_test.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Creates missing parent directories first, since ofstream does not. The stream is a temporary,
  // so the content is flushed and closed before the path is returned. An existing file is
  // truncated, which lets the table-driven tests reuse one name for each case.
  std::string Write(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::string Mkdir(const std::string& rel) const {
    fs::path p = fs::path(path_) / rel;
    fs::create_directories(p);
    return p.string();
  }

 private:
  std::string path_;
};

TEST(PathTest, JoinAndCleanAsFilepathDoes) {
  // Climbing past the root stops there ("/dev" with "../../.." gives "/"), while a relative path
  // keeps the surplus ("a" with "../.." gives ".."). Two empty elements give an empty string, not
  // ".".
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  } cases[] = {
      {"/dev", "sda", "/dev/sda"},
      {"/dev", "", "/dev"},
      {"/dev/", "sda", "/dev/sda"},
      {"/sys/block", "sda//sda1/", "/sys/block/sda/sda1"},
      {"/dev", "./sda", "/dev/sda"},
      {"/dev", "../etc/passwd", "/etc/passwd"},
      {"/dev", "../../..", "/"},
      {"/sys/block/sda", "sda1/../sda2", "/sys/block/sda/sda2"},
      {"", "", ""},
      {"a", "../..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joinPath(c.dir, c.name), c.want) << c.dir << " + " << c.name;
  }
}

TEST(ReturnContentsAsIntTest, ParsesSysfsIntegers) {
  TempDir dir;
  // The content loses one byte before it is parsed, so "42\n" and "421" both read as 42. The two
  // longest numbers are the exact int64_t limits and must still be accepted.
  struct Case {
    const char* content;
    int64_t want;
  } ok_cases[] = {
      {"42\n", 42},
      {"0\n", 0},
      {"-7\n", -7},
      {"+8\n", 8},
      {"2048\n", 2048},
      {"9223372036854775807\n", INT64_MAX},
      {"-9223372036854775808\n", INT64_MIN},
      {"421", 42},  // the last byte is dropped whatever it is
  };
  for (const Case& c : ok_cases) {
    auto v = returnContentsAsInt(dir.Write("f", c.content));
    ASSERT_TRUE(v.ok()) << c.content << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.content;
  }
}

TEST(ReturnContentsAsIntTest, Failures) {
  TempDir dir;
  // Only one byte is dropped and nothing else is trimmed: "5\n\n" leaves "5\n", shown escaped in
  // the message, and "\n" leaves an empty number. Prefixes and digit separators are refused as
  // syntax, whereas well-formed digits beyond int64_t get the separate range text;
  // 9223372036854775808 is one past the maximum.
  struct Case {
    const char* content;
    std::string want;
  } cases[] = {
      {"abc\n", "strconv.Atoi: parsing \"abc\": invalid syntax"},
      {" 5\n", "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"5 \n", "strconv.Atoi: parsing \"5 \": invalid syntax"},
      {"\n", "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-\n", "strconv.Atoi: parsing \"-\": invalid syntax"},
      {"0x10\n", "strconv.Atoi: parsing \"0x10\": invalid syntax"},
      {"1_000\n", "strconv.Atoi: parsing \"1_000\": invalid syntax"},
      {"5\n\n", "strconv.Atoi: parsing \"5\\n\": invalid syntax"},
      {"9223372036854775808\n",
       "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"-99999999999999999999\n",
       "strconv.Atoi: parsing \"-99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto v = returnContentsAsInt(dir.Write("f", c.content));
    ASSERT_FALSE(v.ok()) << c.content;
    EXPECT_EQ(v.error().message(), c.want);
  }

  // A file of zero bytes has no last byte to drop, so it fails with its own text, unlike "\n",
  // which reaches the parser and fails there.
  std::string empty = dir.Write("empty", "");
  auto v = returnContentsAsInt(empty);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Failed to read " + empty);

  std::string missing = dir.path() + "/missing";
  v = returnContentsAsInt(missing);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "stat " + missing + ": no such file or directory");
}

TEST(ReturnContentsAsIntTest, NamedReadersUseTheirFile) {
  TempDir dir;
  // Three different values, so a reader that opened a neighbour's file would return a wrong number
  // instead of passing by chance.
  dir.Write("p/start", "2048\n");
  dir.Write("p/size", "4096\n");
  dir.Write("p/alignment_offset", "512\n");
  std::string p = dir.path() + "/p";
  EXPECT_EQ(*getPartitionStart(p), 2048);
  EXPECT_EQ(*getPartitionSizeInSectors(p), 4096);
  EXPECT_EQ(*getAlignmentOffset(p), 512);
}

TEST(ParseUeventTest, KeyValueLines) {
  TempDir dir;
  // Lines split at the first "=", so PARTNAME keeps "a=b". The second DEVNAME replaces the first
  // and loses its carriage return. An empty key or value is kept, a line without "=" is not. LAST
  // has no newline after it yet keeps its whole value, unlike the final line in parseBlkidExport.
  dir.Write("d/uevent",
            "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\nno equals sign\n"
            "PARTNAME=a=b\nDEVNAME=sdz1\r\nEMPTY=\n=novalue\nLAST=x");
  auto t = parseUevent(dir.path() + "/d");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_THAT(*t, ElementsAre(Pair("", "novalue"), Pair("DEVNAME", "sdz1"),
                              Pair("DEVTYPE", "partition"), Pair("EMPTY", ""), Pair("LAST", "x"),
                              Pair("MAJOR", "8"), Pair("MINOR", "1"), Pair("PARTNAME", "a=b")));

  auto missing = parseUevent(dir.path() + "/nothing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "stat " + dir.path() + "/nothing/uevent: no such file or directory");
}

TEST(ParseBlkidExportTest, Lines) {
  EXPECT_THAT(
      parseBlkidExport("DEVNAME=/dev/sdb1\nUUID=1234-ABCD\nTYPE=vfat\n"),
      ElementsAre(Pair("DEVNAME", "/dev/sdb1"), Pair("TYPE", "vfat"), Pair("UUID", "1234-ABCD")));
  // Values are kept as written (no unquoting); later keys win; lines without
  // "=" are dropped; only the final byte is removed.
  EXPECT_THAT(parseBlkidExport("LABEL=\"my disk\"\nTYPE=ext2\nTYPE=ext4\ngarbage\nA=b=c\n"),
              ElementsAre(Pair("A", "b=c"), Pair("LABEL", "\"my disk\""), Pair("TYPE", "ext4")));
  // Without a closing newline the byte removed belongs to the value, so "xfs" comes back as "xf".
  EXPECT_THAT(parseBlkidExport("TYPE=xfs"), ElementsAre(Pair("TYPE", "xf")));
  EXPECT_THAT(parseBlkidExport("\n"), IsEmpty());
  EXPECT_THAT(parseBlkidExport(""), IsEmpty());
}

// runBlkid against stand-in programs found through PATH.
class RunBlkidTest : public ::testing::Test {
 protected:
  // PATH holds only the temporary directory, so an installed blkid cannot be picked up by mistake.
  // The old value is copied before setenv, which may invalidate the pointer from getenv. The
  // change affects the whole process, hence the restore in TearDown.
  void SetUp() override {
    const char* p = std::getenv("PATH");
    old_path_ = p ? p : "";
    ::setenv("PATH", dir_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
  // The body may use shell builtins only, as PATH leads to no other program. The chmod is needed
  // because ofstream creates files without execute permission.
  void FakeBlkid(const std::string& body) {
    std::string path = dir_.Write("blkid", "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
  }
  TempDir dir_;
  std::string old_path_;
};

TEST_F(RunBlkidTest, PassesExactlyThreeArgumentsAndParsesTheOutput) {
  FakeBlkid(
      "printf '%s\\n' \"$#\" \"$@\" > \"${0%/*}/args\"\n"
      "printf 'DEVNAME=/dev/sdq1\\nUUID=u-1\\nTYPE=ext4\\nPARTUUID=p\\n'\n");
  auto t = runBlkid("sdq1");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->at("UUID"), "u-1");
  EXPECT_EQ(t->at("TYPE"), "ext4");
  std::ifstream args(dir_.path() + "/args");
  std::string all((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
  // The caller passes the bare name and runBlkid adds "/dev/". The leading 3 shows that no further
  // argument went along.
  EXPECT_EQ(all, "3\n-o\nexport\n/dev/sdq1\n");
}

TEST_F(RunBlkidTest, Failures) {
  // A failing exit status wins over output already printed, as the second case shows. Success with
  // no output is an error too, and death by a signal is worded differently from an exit status.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"exit 2\n", "exit status 2"},
      {"echo TYPE=ext4; exit 1\n", "exit status 1"},
      {"exit 0\n", "No information found about /dev/sdq1"},
      {"kill -9 $$\n", "signal: killed"},
  };
  for (const Case& c : cases) {
    FakeBlkid(c.body);
    auto t = runBlkid("sdq1");
    ASSERT_FALSE(t.ok()) << c.body;
    EXPECT_EQ(t.error().message(), c.want) << c.body;
    // The kind of error matters to BlockDeviceList, which skips invalid devices but stops at other
    // failures.
    EXPECT_FALSE(errors::IsInvalidDevice(t.error()));
  }
  ::unlink((dir_.path() + "/blkid").c_str());
  auto t = runBlkid("sdq1");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "exec: \"blkid\": executable file not found in $PATH");
}

TEST(ParseMountsFileTest, ResolvesLinkedSourcesAndSkipsPseudoSources) {
  TempDir dir;
  std::string disk = dir.Write("dev/dm-0", "");
  dir.Mkdir("dev/mapper");
  fs::create_symlink("../dm-0", dir.path() + "/dev/mapper/vg-data");
  fs::create_symlink(dir.path() + "/dev/mapper/vg-data", dir.path() + "/dev/twice");
  std::string plain = dir.Write("dev/sdb1", "");
  // The dm-0 file is reached through one link and then through a chain of two, and both lines must
  // land on the same key, so "/mnt/again" replaces "/mnt/data". The line with a single field adds
  // nothing.
  std::string mounts =
      dir.Write("mounts",
                "proc /proc proc rw 0 0\n"
                "sysfs /sys sysfs rw 0 0\n" +
                    dir.path() + "/dev/mapper/vg-data /mnt/data ext4 rw 0 0\n" +  //
                    plain + " /mnt/with\\040space ext4 rw 0 0\n" +                //
                    "lonely\n" +                                                  //
                    plain + "  /double-space ext4 rw 0 0\n" +                     //
                    dir.path() + "/dev/twice /mnt/again ext4 rw 0 0\n");
  TableResult r = parseMountsFile(mounts);
  EXPECT_TRUE(r.err.ok()) << r.err.message();
  // The later line of the same device wins; split at single spaces, an empty
  // second field is taken as written.
  EXPECT_THAT(r.table, ElementsAre(Pair(disk, "/mnt/again"), Pair(plain, "")));
}

TEST(ParseMountsFileTest, BrokenLinkStopsWithTheTableSoFar) {
  TempDir dir;
  std::string plain = dir.Write("sdb1", "");
  fs::create_symlink(dir.path() + "/gone", dir.path() + "/dangling");
  std::string mounts =
      dir.Write("mounts", plain + " /a ext4 rw 0 0\n" + dir.path() + "/dangling /b ext4 rw 0 0\n" +
                              plain + " /c ext4 rw 0 0\n");
  // The third line would have changed the entry to "/c"; finding "/a" shows that reading ended at
  // the dangling link.
  TableResult r = parseMountsFile(mounts);
  ASSERT_FALSE(r.err.ok());
  EXPECT_THAT(r.table, ElementsAre(Pair(plain, "/a")));

  TableResult none = parseMountsFile(dir.path() + "/no-such-file");
  EXPECT_FALSE(none.err.ok());
  EXPECT_THAT(none.table, IsEmpty());
}

TEST(ListDiskPartitionsTest, OnlyDirectoriesWithAPartitionFile) {
  TempDir dir;
  // Nothing here is a partition: a file named "partition" at the top, a
  // directory without one, a link to a directory that has one.
  dir.Write("sdx/partition", "1\n");
  dir.Mkdir("sdx/holders");
  dir.Write("sdx/queue/logical_block_size", "512\n");
  dir.Write("elsewhere/sdx1/partition", "1\n");
  // Entries are judged without following links, so this one is passed over although its target
  // holds a partition file.
  fs::create_symlink(dir.path() + "/elsewhere/sdx1", dir.path() + "/sdx/sdx1");
  auto parts = listDiskPartitions(dir.path() + "/sdx");
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  EXPECT_THAT(*parts, IsEmpty());

  // A link to the disk's directory is followed.
  fs::create_symlink(dir.path() + "/sdx", dir.path() + "/linked");
  // The disk's own path is treated differently from its entries because the names in /sys/block
  // are themselves links.
  EXPECT_TRUE(listDiskPartitions(dir.path() + "/linked").ok());
}

TEST(ListDiskPartitionsTest, Failures) {
  TempDir dir;
  std::string file = dir.Write("file", "x");
  auto r = listDiskPartitions(file);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), file + " is not a folder");

  r = listDiskPartitions(dir.path() + "/missing");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "stat " + dir.path() + "/missing: no such file or directory");

  // A partition directory whose uevent names no device: the whole listing fails.
  dir.Write("sdx/sdx1/partition", "1\n");
  // The partition file makes sdx1 count as a partition, and the missing DEVNAME then fails it. Its
  // start and size files are absent as well, so the expected text also fixes that the name problem
  // is reported first.
  dir.Write("sdx/sdx1/uevent", "MAJOR=8\nMINOR=1\n");
  r = listDiskPartitions(dir.path() + "/sdx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to get partition name");
}

TEST(IoctlTest, NotABlockDeviceGivesTheErrno) {
  TempDir dir;
  std::string file = dir.Write("plain", "not a disk");
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The three functions share one signature, so a plain list of pointers covers them. A regular
  // file opens normally but rejects block device requests, and the descriptor -1 below yields a
  // different errno text.
  for (auto ioctl_fn : {ioctlBlkGetSize64, ioctlBlkPBSZGET, ioctlBlkSSZGET}) {
    auto v = ioctl_fn(fd);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "inappropriate ioctl for device");
  }
  ::close(fd);
  auto v = ioctlBlkGetSize64(-1);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "bad file descriptor");
}

}  // namespace
}  // namespace replicator::storage
