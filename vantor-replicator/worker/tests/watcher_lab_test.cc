// The /dev watcher inside the disk lab: disks the lab attaches and detaches
// while it runs, probed for real, with a stub "udevadm" first on the search
// path (or none at all).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "tests/disklab/guard.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/worker/testing_util.h"
#include "vantor-replicator/worker/watcher.h"
#include "vantor-replicator/worker/worker.h"

DISKLAB_GUARD_ALL_TESTS();

namespace replicator::worker {
namespace {

namespace fs = std::filesystem;
using testing_util::StderrCapture;
using testing_util::WaitUntil;

constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

class WatcherLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = fs::path(std::getenv("DISKLAB_DIR")) / ("stub-bin-" + std::to_string(::getpid()));
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    ::setenv("PATH", saved_path_.c_str(), 1);
    fs::remove_all(bin_);
  }

  // A udevadm that logs its arguments and then runs body; or none.
  void useUdevadm(const std::string& body) {
    fs::remove(bin_ / "udevadm");
    if (!body.empty()) {
      std::ofstream(bin_ / "udevadm")
          << "#!/bin/sh\necho \"$*\" >>" << (bin_ / "calls").string() << "\n"
          << body << "\n";
      fs::permissions(bin_ / "udevadm", fs::perms::owner_all);
    }
    ::setenv("PATH", (bin_.string() + ":" + kSystemPath).c_str(), 1);
  }
  int udevadmCalls() {
    std::ifstream in(bin_ / "calls");
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      EXPECT_EQ(line, "settle");
      ++n;
    }
    return n;
  }

  void start(bool ignoreMounted) {
    if (watcher_) watcher_->Stop();
    WatcherOptions o;  // the real /dev of the lab, probe and udevadm
    o.registry = &registry_;
    auto w = NewBlockDeviceWatcherWorker(ignoreMounted, o);
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(w).value();
    ASSERT_TRUE(watcher_->Start().ok());
  }
  bool registered(const std::string& name) { return registry_.Get(name).ok(); }

  fs::path bin_;
  std::string saved_path_;
  storage::volumeRegistry registry_;
  std::unique_ptr<SimpleWorker> watcher_;
};

TEST_F(WatcherLabTest, AttachedDiskIsRegisteredItsPartitionRefusedAndDetachRemovesIt) {
  // The lab makes the disk's node before its partition's; like the real
  // device manager, settling waits until the partition node is there too, so
  // the probe of sdy finds it.
  useUdevadm("for i in $(seq 100); do [ -b /dev/sdy1 ] && exit 0; sleep 0.05; done; exit 0");
  StderrCapture log;
  start(false);
  ASSERT_EQ(disklab::Run({"add", "sdy:32M:gpt:ext4"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return registered("sdy"); })) << log.Text();
  EXPECT_EQ(log.CountLines("new device detected (/dev/sdy). Adding to registry"), 1);
  auto vol = registry_.Get("sdy").value();
  EXPECT_EQ(vol->Path, "/dev/sdy");
  EXPECT_EQ(vol->Size, 32 << 20);
  ASSERT_EQ(vol->Partitions.size(), 1u);
  EXPECT_EQ(vol->Partitions[0].Name, "sdy1");
  const std::string refused =
      "Got error processing device /dev/sdy1: sdy1 not a exportable block device: sdy1 has no "
      "entry in /sys/block (a partition?)";
  ASSERT_TRUE(WaitUntil([&] { return log.CountLines(refused) == 1; })) << log.Text();
  EXPECT_FALSE(registered("sdy1"));
  EXPECT_EQ(udevadmCalls(), 2) << "one settle per created node";

  ASSERT_EQ(disklab::Run({"remove", "sdy"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return !registered("sdy"); })) << log.Text();
  EXPECT_EQ(log.CountLines("removing /dev/sdy from registry"), 1);
  // A line that must not come gives no event to wait for: a while is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(log.Text(), ::testing::Not(::testing::HasSubstr("removing /dev/sdy1")));
}

TEST_F(WatcherLabTest, DiskWithAMountedPartitionIsSkippedOnlyWithIgnoreMounted) {
  useUdevadm("exit 0");
  ASSERT_EQ(disklab::Run({"add", "sdz:32M:gpt:ext4"}), 0);
  ASSERT_EQ(disklab::Run({"mount", "sdz1"}), 0);
  // The node leaves /dev and comes back while the watcher runs: a create
  // event for a disk whose partition is mounted.
  const std::string aside = "/dev/.disklab/sdz.aside";
  for (bool ignoreMounted : {true, false}) {
    SCOPED_TRACE(ignoreMounted);
    StderrCapture log;
    start(ignoreMounted);
    fs::rename("/dev/sdz", aside);
    fs::rename(aside, "/dev/sdz");
    const std::string skipped = "Device /dev/sdz has mounted partitions. Skipping";
    if (ignoreMounted) {
      ASSERT_TRUE(WaitUntil([&] { return log.CountLines(skipped) == 1; })) << log.Text();
      EXPECT_FALSE(registered("sdz"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return registered("sdz"); })) << log.Text();
      EXPECT_TRUE(registry_.Get("sdz").value()->HasMountedPartitions);
      EXPECT_EQ(log.CountLines(skipped), 0);
    }
  }
  watcher_->Stop();
  EXPECT_EQ(disklab::Run({"umount", "sdz1"}), 0);
  EXPECT_EQ(disklab::Run({"remove", "sdz"}), 0);
}

TEST_F(WatcherLabTest, UdevadmFailingOrMissingIsLoggedAndTheDiskStillProbed) {
  struct Case {
    const char* disk;
    const char* body;  // empty: no udevadm anywhere on the search path
    std::string line;
  };
  const std::vector<Case> cases = {
      {"sdw", "echo event queue busy; exit 1",
       "udevadm failed with err: exit status 1. stdout: event queue busy"},
      {"sdu", "",
       "udevadm failed with err: exec: \"udevadm\": executable file not found in $PATH. stdout: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    useUdevadm(c.body);
    StderrCapture log;
    start(false);
    ASSERT_EQ(disklab::Run({"add", std::string(c.disk) + ":16M"}), 0);
    ASSERT_TRUE(WaitUntil([&] { return registered(c.disk); })) << log.Text();
    EXPECT_EQ(log.CountLines(c.line), 1) << log.Text();
    watcher_->Stop();
    EXPECT_EQ(disklab::Run({"remove", c.disk}), 0);
  }
}

// A disk removed while it is being checksummed: the watcher takes its record
// out of the registry and the run stops at its next chunk, although the
// detached loop device would go on serving the run's open handle.
TEST_F(WatcherLabTest, RunOfARemovedDiskStops) {
  constexpr int64_t kChunk = 1 << 20;
  InitWorkers();
  useUdevadm("exit 0");
  StderrCapture log;
  start(false);
  ASSERT_EQ(disklab::Run({"add", "sdt:8M"}), 0);
  ASSERT_TRUE(WaitUntil([&] { return registered("sdt"); })) << log.Text();
  auto vol = registry_.Get("sdt").value();
  vol->ChunkSize = kChunk;
  vol->ChecksumAlgo = "xxhash";
  std::atomic<int64_t> last_read{-1};
  // The disk goes while the run reads its third chunk; that read still
  // succeeds.
  storage::SetChunkReadHookForTesting([&](const std::string&, int64_t off, int64_t) {
    last_read = off;
    if (off == 2 * kChunk) {
      EXPECT_EQ(disklab::Run({"remove", "sdt"}), 0);
      EXPECT_TRUE(WaitUntil([&] { return !registered("sdt"); })) << log.Text();
    }
    return storage::ReadFault{};
  });
  auto r = vol->ComputeChunks();
  storage::SetChunkReadHookForTesting(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(errors::IsOperationInterrupted(r.error()));
  EXPECT_EQ(r.error().message(), "Device /dev/sdt disappeared");
  EXPECT_EQ(last_read.load(), 2 * kChunk) << "the run read on after the disk was removed";
  EXPECT_EQ(vol->Status(), "error");
  EXPECT_TRUE(vol->Chunks()->empty());
  EXPECT_EQ(log.CountLines("removing /dev/sdt from registry"), 1) << log.Text();
  EXPECT_EQ(log.CountLines("device /dev/sdt disappeared while computing chunks"), 1) << log.Text();
}

}  // namespace
}  // namespace replicator::worker
