// The probe against loop-backed disks in the disk lab. The lab (see
// tests_util.cmake for its arguments) holds:
//   sdb   64 MiB, blank
//   sdc  128 MiB, GPT: ext4 16 MiB, vfat 40 MiB, eight empty partitions
//   sdd   32 MiB, MBR: ext4, partition mounted
//   sde   32 MiB, GPT: empty, ext4; dm-0 holds sde2 and is mounted through
//         /dev/mapper/vg-data
//   sdf   64 MiB, 4096-byte sectors, GPT: ext4; sysfs alignment_offset 3072
//   sdg   32 MiB, ext4 on the whole disk, mounted
//   sdh   10 MiB exactly
//   sr0   removable; loop7 (a disk named like a loop device); loop6
//   removable too; zram0 virtual; ttyS9 a character device; a directory
//   emptydir; cdrom a link to sdb.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/util.h"

DISKLAB_GUARD_ALL_TESTS();

namespace replicator::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;

constexpr int64_t kMiB = 1048576;

std::vector<std::string> Names(const std::vector<std::shared_ptr<BlockVolume>>& vols) {
  std::vector<std::string> names;
  for (const auto& v : vols) names.push_back(v->Name);
  return names;
}

int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Each test starts from no state file and a known configuration.
class ProbeLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storageConf.previousState.clear();
    storageConf.cfg = config::Config{};
    storageConf.cfg.HashAlgo = "xxhash";
    storageConf.cfg.ChunkSize = kMiB;
  }

  std::shared_ptr<BlockVolume> Probe(const std::string& name) {
    auto v = GetBlockDeviceInfo(name);
    EXPECT_TRUE(v.ok()) << name << ": " << v.error().message();
    return v.ok() ? *v : nullptr;
  }
};

TEST_F(ProbeLabTest, EnumerationKeepsExportableDisksInNameOrder) {
  VolumeList all = BlockDeviceList(false);
  ASSERT_TRUE(all.err.ok()) << all.err.message();
  EXPECT_THAT(Names(all.volumes), ElementsAre("sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"));

  // A partition mounted directly (sdd1) or through the stacked device holding
  // it (sde2 under dm-0) leaves its disk out; a disk that is itself mounted
  // (sdg, no partitions) does not count as mounted.
  VolumeList unmounted = BlockDeviceList(true);
  ASSERT_TRUE(unmounted.err.ok()) << unmounted.err.message();
  EXPECT_THAT(Names(unmounted.volumes), ElementsAre("sdb", "sdc", "sdf", "sdg", "sdh"));

  for (const auto& v : all.volumes) {
    bool mounted = v->Name == "sdd" || v->Name == "sde";
    EXPECT_EQ(v->HasMountedPartitions, mounted) << v->Name;
  }
}

TEST_F(ProbeLabTest, BlankDiskFieldByField) {
  auto v = Probe("sdb");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Path, "/dev/sdb");
  EXPECT_EQ(v->Name, "sdb");
  EXPECT_EQ(v->Size, 64 * kMiB);
  EXPECT_EQ(v->Size, FileSize(disklab::BackingFile("sdb")));
  EXPECT_EQ(v->LogicalSectorSize, 512);
  EXPECT_EQ(v->PhysicalSectorSize, 512);
  EXPECT_EQ(v->AlignmentOffset, 0);
  EXPECT_THAT(v->Partitions, IsEmpty());
  EXPECT_FALSE(v->HasMountedPartitions);
  EXPECT_TRUE(v->Hints.empty());
  EXPECT_EQ(v->PreviousState(), nullptr);
  EXPECT_FALSE(v->HasChunks());
  ChecksumStatus st = v->GetChecksumStatus();
  EXPECT_EQ(st.Status, "idle");
  // Counted with the 10 MiB default before the configured chunk size is set.
  EXPECT_EQ(st.TotalChunks, 7);
  EXPECT_EQ(st.CompletedChunks, 0);
  EXPECT_EQ(st.Percentage, 0);
  EXPECT_FALSE(st.ErrorMessage.has_value());
  // The configured defaults.
  EXPECT_EQ(v->ChunkSize, kMiB);
  EXPECT_EQ(v->ChecksumAlgo, "xxhash");
}

TEST_F(ProbeLabTest, ChunkCountAtTheDefaultChunkSize) {
  auto v = Probe("sdh");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Size, 10485760);
  EXPECT_EQ(v->GetChecksumStatus().TotalChunks, 1);
}

TEST_F(ProbeLabTest, PartitionsInByteOrderWithBlkidFacts) {
  auto v = Probe("sdc");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Size, 128 * kMiB);
  std::vector<std::string> names;
  for (const Partition& p : v->Partitions) names.push_back(p.Name);
  EXPECT_THAT(names, ElementsAre("sdc1", "sdc10", "sdc2", "sdc3", "sdc4", "sdc5", "sdc6", "sdc7",
                                 "sdc8", "sdc9"));
  ASSERT_EQ(v->Partitions.size(), 10u);

  const Partition& p1 = v->Partitions[0];
  EXPECT_EQ(p1.StartSector, 2048);
  EXPECT_EQ(p1.Sectors, 16 * kMiB / 512);
  EXPECT_EQ(p1.EndSector, 2048 + 32768 - 1);
  EXPECT_EQ(p1.AlignmentOffset, 0);
  EXPECT_EQ(p1.FilesystemType, "ext4");
  EXPECT_EQ(p1.UUID, disklab::Fact("sdc1", "uuid"));
  EXPECT_FALSE(p1.UUID.empty());

  const Partition& p2 = v->Partitions[2];
  EXPECT_EQ(p2.Name, "sdc2");
  EXPECT_EQ(p2.StartSector, p1.EndSector + 1);
  EXPECT_EQ(p2.Sectors, 40 * kMiB / 512);
  EXPECT_EQ(p2.FilesystemType, "vfat");
  EXPECT_EQ(p2.UUID, disklab::Fact("sdc2", "uuid"));
  EXPECT_EQ(p2.UUID.size(), 9u);  // XXXX-XXXX

  int64_t next_start = p2.EndSector + 1;
  for (int i = 3; i <= 10; ++i) {
    std::string name = "sdc" + std::to_string(i);
    auto it = std::find_if(v->Partitions.begin(), v->Partitions.end(),
                           [&](const Partition& p) { return p.Name == name; });
    ASSERT_NE(it, v->Partitions.end()) << name;
    EXPECT_EQ(it->StartSector, next_start) << name;
    EXPECT_GT(it->Sectors, 0) << name;
    EXPECT_EQ(it->EndSector, it->StartSector + it->Sectors - 1) << name;
    EXPECT_EQ(it->FilesystemType, "") << name;  // blkid prints only PARTUUID
    EXPECT_EQ(it->UUID, "") << name;
    next_start = it->EndSector + 1;
  }
  // The last one ends inside the disk, before GPT's backup table.
  EXPECT_LT(next_start, 128 * kMiB / 512);
}

TEST_F(ProbeLabTest, LargeSectorsAndSysfsAlignment) {
  auto v = Probe("sdf");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->LogicalSectorSize, 4096);
  EXPECT_EQ(v->PhysicalSectorSize, 4096);
  EXPECT_EQ(v->AlignmentOffset, 3072);  // from sysfs, not from the device
  ASSERT_EQ(v->Partitions.size(), 1u);
  // sysfs counts 512-byte units whatever the logical sector size.
  EXPECT_EQ(v->Partitions[0].StartSector, 2048);
  EXPECT_EQ(v->Partitions[0].FilesystemType, "ext4");
  EXPECT_GT(v->Partitions[0].Sectors, 0);
  EXPECT_LT(v->Partitions[0].EndSector, 64 * kMiB / 512);
}

TEST_F(ProbeLabTest, MbrPartitionMountedDirectly) {
  auto v = Probe("sdd");
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(v->Partitions.size(), 1u);
  EXPECT_EQ(v->Partitions[0].Name, "sdd1");
  EXPECT_EQ(v->Partitions[0].StartSector, 2048);
  EXPECT_EQ(v->Partitions[0].EndSector, 32 * kMiB / 512 - 1);
  EXPECT_EQ(v->Partitions[0].UUID, disklab::Fact("sdd1", "uuid"));
  EXPECT_TRUE(v->HasMountedPartitions);
}

TEST_F(ProbeLabTest, MountAndHolderTables) {
  TableResult mounts = parseMounts();
  EXPECT_TRUE(mounts.err.ok()) << mounts.err.message();
  // The source written as /dev/mapper/vg-data is keyed by what it points to.
  EXPECT_EQ(mounts.table.count("/dev/dm-0"), 1u);
  EXPECT_EQ(mounts.table.count("/dev/mapper/vg-data"), 0u);
  EXPECT_EQ(mounts.table.count("/dev/sdd1"), 1u);
  EXPECT_EQ(mounts.table.count("/dev/sdg"), 1u);
  EXPECT_EQ(mounts.table.count("/dev/sde2"), 0u);
  EXPECT_THAT(mounts.table.at("/dev/sdd1"), HasSubstr("/mnt/sdd1"));

  TableResult holders = getDeviceMapperSlaves();
  EXPECT_TRUE(holders.err.ok()) << holders.err.message();
  EXPECT_THAT(holders.table, ElementsAre(Pair("sde2", "dm-0")));

  // A member held by two devices ends with the one last in name order; an
  // entry whose slaves cannot be listed is passed over.
  namespace fs = std::filesystem;
  fs::create_directories("/sys/block/dm-9/slaves/sde2");
  fs::create_directories("/sys/block/dm-1");
  std::ofstream("/sys/block/dm-1/slaves") << "not a directory\n";
  TableResult two = getDeviceMapperSlaves();
  fs::remove_all("/sys/block/dm-9");
  fs::remove_all("/sys/block/dm-1");
  EXPECT_TRUE(two.err.ok()) << two.err.message();
  EXPECT_THAT(two.table, ElementsAre(Pair("sde2", "dm-9")));

  auto v = Probe("sde");
  ASSERT_NE(v, nullptr);
  EXPECT_TRUE(v->HasMountedPartitions);
  auto g = Probe("sdg");
  ASSERT_NE(g, nullptr);
  EXPECT_FALSE(g->HasMountedPartitions);
  EXPECT_EQ(g->Size, 32 * kMiB);
}

TEST_F(ProbeLabTest, RejectionsAndTheirTexts) {
  struct Case {
    const char* name;
    const char* reason;
  } cases[] = {
      {"sdc1", "sdc1 has no entry in /sys/block (a partition?)"},
      {"cdrom", "cdrom has no entry in /sys/block (a partition?)"},
      {"loop7", "loop7 is a loop device"},
      {"sr0", "sr0 is a removable device"},
      {"loop6", "loop6 is a removable device"},  // the first failing test decides
      {"zram0", "zram0 is a virtual device"},
      {"dm-0", "dm-0 is a virtual device"},
      {"ttyS9", "ttyS9 not a block device"},
      {"null", "null not a block device"},
      {"emptydir", "emptydir not a block device"},
      {"mapper", "mapper not a block device"},
      {".disklab", ".disklab not a block device"},
      {"sdgone", "sdgone not a block device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidDevice(c.name).message(), c.reason) << c.name;
    auto v = GetBlockDeviceInfo(c.name);
    ASSERT_FALSE(v.ok()) << c.name;
    EXPECT_TRUE(errors::IsInvalidDevice(v.error())) << c.name;
    EXPECT_EQ(v.error().message(),
              std::string(c.name) + " not a exportable block device: " + c.reason);
  }
  EXPECT_TRUE(isValidDevice("sdb").ok());
  EXPECT_TRUE(isBlockDevice("cdrom"));  // followed to sdb
  EXPECT_FALSE(isRemovable("sdb"));
  EXPECT_TRUE(isRemovable("sr0"));
}

TEST_F(ProbeLabTest, NoMatchIsLoggedAndDefaultsApply) {
  ::testing::internal::CaptureStderr();
  auto v = Probe("sdb");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(log, HasSubstr(" could not find match for sdb\n"));
  EXPECT_EQ(v->PreviousState(), nullptr);
}

TEST_F(ProbeLabTest, PreviousStateMatchedByPartitionUuidWinsOverDefaults) {
  BlockVolume old;
  old.Path = "/dev/sdx";
  old.Name = "sdx";
  old.Size = 999 * kMiB;
  old.ChunkSize = 2 * kMiB;
  old.ChecksumAlgo = "sha256";
  Partition p;
  p.Name = "sdx1";
  p.UUID = disklab::Fact("sdc1", "uuid");
  old.Partitions.push_back(p);
  storageConf.previousState.push_back(old);

  ::testing::internal::CaptureStderr();
  auto v = Probe("sdc");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(v, nullptr);
  EXPECT_THAT(log, Not(HasSubstr("could not find match")));
  ASSERT_NE(v->PreviousState(), nullptr);
  EXPECT_EQ(v->PreviousState()->Path, "/dev/sdx");
  EXPECT_EQ(v->ChunkSize, 2 * kMiB);
  EXPECT_EQ(v->ChecksumAlgo, "sha256");

  // Another disk has no match and takes the configuration.
  auto b = Probe("sdb");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->PreviousState(), nullptr);
  EXPECT_EQ(b->ChunkSize, kMiB);
}

// Disks added to the lab for one test, removed afterwards whatever happens.
class ChangingLabTest : public ProbeLabTest {
 protected:
  void Add(const std::string& spec) {
    ASSERT_EQ(disklab::Run({"add", spec}), 0) << spec;
    added_.push_back(spec.substr(0, spec.find(':')));
  }
  void TearDown() override {
    for (const auto& name : added_) disklab::Run({"remove", name});
  }
  std::vector<std::string> added_;
};

TEST_F(ChangingLabTest, UnidentifiablePartitionStopsTheEnumeration) {
  // No /sys/dev/block links: blkid finds neither a file system nor the
  // partition table, and exits 2.
  Add("sdz:16M:gpt:none:links=0");
  VolumeList list = BlockDeviceList(false);
  ASSERT_FALSE(list.err.ok());
  EXPECT_FALSE(errors::IsInvalidDevice(list.err));
  EXPECT_EQ(list.err.message(), "exit status 2");
  // What was gathered before the failing disk is kept.
  EXPECT_THAT(Names(list.volumes), ElementsAre("sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"));

  auto v = GetBlockDeviceInfo("sdz");
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(errors::IsInvalidDevice(v.error()));
  EXPECT_EQ(v.error().message(), "exit status 2");
}

TEST_F(ChangingLabTest, BrokenSysfsEntriesFailTheDisk) {
  Add("sdw:16M:gpt:ext4");
  ASSERT_NE(Probe("sdw"), nullptr);

  // A partition whose uevent names a device that is not in /dev.
  const std::string part = "/sys/block/sdw/sdw1";
  std::string uevent;
  {
    std::ifstream in(part + "/uevent");
    uevent.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::ofstream(part + "/uevent") << "MAJOR=1\nMINOR=2\nDEVNAME=sdw9\n";
  auto v = GetBlockDeviceInfo("sdw");
  ASSERT_FALSE(v.ok());
  EXPECT_FALSE(errors::IsInvalidDevice(v.error()));
  EXPECT_EQ(v.error().message(), "failed to get partition name");
  std::ofstream(part + "/uevent") << uevent;

  // A partition sysfs file that is missing or empty.
  std::filesystem::rename(part + "/start", part + "/start.saved");
  v = GetBlockDeviceInfo("sdw");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "stat " + part + "/start: no such file or directory");
  std::filesystem::rename(part + "/start.saved", part + "/start");
  std::ofstream(part + "/size").flush();  // truncated to empty
  v = GetBlockDeviceInfo("sdw");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "Failed to read " + part + "/size");

  // The disk's own alignment offset is not an integer.
  std::ofstream("/sys/block/sdw/alignment_offset") << "x\n";
  v = GetBlockDeviceInfo("sdw");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
}

TEST_F(ChangingLabTest, DiskThatComesAndGoes) {
  Add("sdv:24M:mbr:ext4");
  auto v = Probe("sdv");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Size, 24 * kMiB);
  ASSERT_EQ(v->Partitions.size(), 1u);
  EXPECT_EQ(v->Partitions[0].UUID, disklab::Fact("sdv1", "uuid"));

  ASSERT_EQ(disklab::Run({"remove", "sdv"}), 0);
  added_.clear();
  auto gone = GetBlockDeviceInfo("sdv");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(errors::IsInvalidDevice(gone.error()));
  EXPECT_EQ(gone.error().message(), "sdv not a exportable block device: sdv not a block device");
  VolumeList list = BlockDeviceList(false);
  ASSERT_TRUE(list.err.ok()) << list.err.message();
  EXPECT_THAT(Names(list.volumes), ElementsAre("sdb", "sdc", "sdd", "sde", "sdf", "sdg", "sdh"));
}

}  // namespace
}  // namespace replicator::storage
