// initRegistry against the disk lab (lab_init_registry_test.cmake): sdb blank,
// sdc with an ext4 partition, sdd with a mounted one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/disklab/guard.h"
#include "vantor-replicator/cmd/replicator/init_registry.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/storage.h"

// Checks which disks initRegistry puts into the process-wide volume registry, and with what path,
// partition UUIDs and chunk size. The tests share that registry, so the fixture empties it before
// and after each one. With the first argument true, sdd and its mounted partition are left out;
// with the second true, a watcher keeps the registry in step with disks that come and go.
DISKLAB_GUARD_ALL_TESTS();

namespace {

using replicator::storage::GetVolumeRegistry;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sorted, so the ElementsAre checks and the polling comparison don't depend on the order List
// returns.
std::vector<std::string> RegisteredNames() {
  std::vector<std::string> names;
  for (const auto& v : GetVolumeRegistry().List()) names.push_back(v->Name);
  std::sort(names.begin(), names.end());
  return names;
}

// Walks a copy of the names, so deleting entries can't disturb the loop.
void ClearRegistry() {
  for (const auto& name : RegisteredNames()) GetVolumeRegistry().Delete(name);
}

class InitRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearRegistry();
    replicator::storage::storageConf.cfg.ChunkSize = 1048576;
    replicator::storage::storageConf.cfg.HashAlgo = "sha256";
  }
  void TearDown() override { ClearRegistry(); }
};

TEST_F(InitRegistryTest, AddsEveryListedVolume) {
  ASSERT_TRUE(initRegistry(true, false).ok());
  EXPECT_THAT(RegisteredNames(), ElementsAre("sdb", "sdc"));
  auto sdc = GetVolumeRegistry().Get("sdc");
  ASSERT_TRUE(sdc.ok());
  EXPECT_EQ((*sdc)->Path, "/dev/sdc");
  ASSERT_EQ((*sdc)->Partitions.size(), 1u);
  EXPECT_EQ((*sdc)->Partitions[0].UUID, disklab::Fact("sdc1", "uuid"));
  EXPECT_EQ((*sdc)->ChunkSize, 1048576);

  // Emptied again so that the second result owes nothing to the first call.
  ClearRegistry();
  ASSERT_TRUE(initRegistry(false, false).ok());
  EXPECT_THAT(RegisteredNames(), ElementsAre("sdb", "sdc", "sdd"));
}

TEST_F(InitRegistryTest, FailedEnumerationAddsNothing) {
  // A partition blkid cannot identify (no /sys/dev/block links).
  ASSERT_EQ(disklab::Run({"add", "sdz:16M:gpt:none:links=0"}), 0);
  // The error is kept and sdz removed before any assertion: a failing ASSERT returns at once and
  // would leave the disk for later tests.
  platform::Error err = initRegistry(false, false);
  disklab::Run({"remove", "sdz"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "exit status 2");
  // One bad disk fails the whole enumeration, so even sdb and sdc stay out.
  EXPECT_THAT(RegisteredNames(), IsEmpty());
}

// Last: the watcher it starts runs until the process ends.
TEST_F(InitRegistryTest, WatcherFollowsDisksAddedAndRemoved) {
  ASSERT_TRUE(initRegistry(true, true).ok());
  EXPECT_THAT(RegisteredNames(), ElementsAre("sdb", "sdc"));

  auto wait_for = [](const std::vector<std::string>& want) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (RegisteredNames() != want && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Read afresh after the loop, so a timeout shows the names actually registered in the failure
    // message.
    return RegisteredNames();
  };
  ASSERT_EQ(disklab::Run({"add", "sdq:16M:gpt:ext4"}), 0);
  EXPECT_THAT(wait_for({"sdb", "sdc", "sdq"}), ElementsAre("sdb", "sdc", "sdq"));
  auto sdq = GetVolumeRegistry().Get("sdq");
  ASSERT_TRUE(sdq.ok());
  ASSERT_EQ((*sdq)->Partitions.size(), 1u);
  EXPECT_EQ((*sdq)->Partitions[0].UUID, disklab::Fact("sdq1", "uuid"));

  ASSERT_EQ(disklab::Run({"remove", "sdq"}), 0);
  EXPECT_THAT(wait_for({"sdb", "sdc"}), ElementsAre("sdb", "sdc"));
}

}  // namespace
