// The /dev watcher over a temporary directory, with a fake probe and fake or
// stub "udevadm settle": which entries it registers, refuses and removes, and
// the line it logs for each.
#include "vantor-replicator/worker/watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vantor-replicator/errors/error.h"
#include "vantor-replicator/worker/testing_util.h"

namespace replicator::worker {
namespace {

namespace fs = std::filesystem;
using testing_util::StderrCapture;
using testing_util::WaitUntil;

// The probe and settle fakes run on the watcher's loop thread while the test body runs on its own.
// Tests set disks_, invalid_ and the settle results before start(), when no loop is running, so
// only what changes later needs protection: probed_ by mu_, settles_ by being atomic.
class WatcherTest : public ::testing::Test {
 protected:
  // The process id and the test name keep the directories of tests run in parallel apart.
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("watcher-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left; a leftover "sdb" would raise
    // no creation event when touched.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "outside");
  }
  // The watcher is stopped before the directory goes, so the clean-up is not handled as device
  // removals and no callback reaches a fixture that is being torn down. watcher_ is null in tests
  // that call no start().
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    watcher_.reset();
    fs::remove_all(root_);
  }

  // The probe answers: a volume for names in disks_, an ErrInvalidDevice for
  // names in invalid_, a plain error for anything else.
  platform::Result<std::shared_ptr<storage::BlockVolume>> probe(const std::string& name) {
    std::lock_guard lk(mu_);
    // Recorded before the answer is chosen, so refused and failed probes count too. A count of 1
    // therefore does not mean that the watcher has logged or registered anything yet.
    probed_.push_back(name);
    if (auto it = disks_.find(name); it != disks_.end()) {
      auto v = std::make_shared<storage::BlockVolume>();
      v->Name = name;
      v->Path = "/dev/" + name;
      // The map's value, not its key's presence, says whether the disk counts as mounted.
      v->HasMountedPartitions = it->second;
      return v;
    }
    if (invalid_.count(name)) {
      return errors::NewInvalidDeviceErr(name + " not a exportable block device: " + name +
                                         " has no entry in /sys/block (a partition?)");
    }
    // Unlike the refusal above, this text does not reach the log: for a plain error the watcher
    // prints only the path.
    return platform::Error::New("open /dev/" + name + ": permission denied");
  }
  size_t probes(const std::string& name) {
    std::lock_guard lk(mu_);
    return std::count(probed_.begin(), probed_.end(), name);
  }

  // The lambdas capture this, so a watcher built from these options must be stopped before the
  // fixture is destroyed.
  WatcherOptions options() {
    WatcherOptions o;
    o.dir = dev();
    o.registry = &registry_;
    o.probe = [this](const std::string& n) { return probe(n); };
    o.settle = [this](std::string& out) {
      ++settles_;
      out = settle_out_;
      return settle_err_;
    };
    return o;
  }
  // Assigning watcher_ destroys the previous watcher, if there is one, and its destructor stops
  // it. That lets a test call start() more than once.
  void start(bool ignoreMounted, WatcherOptions o) {
    auto w = NewBlockDeviceWatcherWorker(ignoreMounted, std::move(o));
    ASSERT_TRUE(w.ok()) << w.error().message();
    watcher_ = std::move(w).value();
    platform::Error err = watcher_->Start();
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void start(bool ignoreMounted = false) { start(ignoreMounted, options()); }

  std::string dev() const { return (root_ / "dev").string(); }
  std::string dev(const std::string& name) const { return (root_ / "dev" / name).string(); }
  void touch(const fs::path& p) { std::ofstream(p).put('x'); }
  bool registered(const std::string& name) { return registry_.Get(name).ok(); }

  fs::path root_;
  storage::volumeRegistry registry_;
  std::unique_ptr<SimpleWorker> watcher_;
  std::mutex mu_;
  std::map<std::string, bool> disks_;  // name -> has mounted partitions
  std::set<std::string> invalid_;
  std::vector<std::string> probed_;
  std::atomic<int> settles_{0};
  std::string settle_out_;
  platform::Error settle_err_;
};

// sdb is accepted, sdb1 is refused as an invalid device, and sdc, being in neither disks_ nor
// invalid_, gets the plain error. Together they take the three main ways through the arrival
// handling.
TEST_F(WatcherTest, RegistersDisksRefusesOthersAndFollowsRemovals) {
  disks_ = {{"sdb", false}};
  invalid_ = {"sdb1"};
  StderrCapture log;
  start();
  EXPECT_EQ(log.CountLines("Starting block device watcher"), 1);

  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  // No wait is needed: the watcher logs this line before it calls Add, so it precedes the
  // registration just seen.
  EXPECT_EQ(log.CountLines("new device detected (" + dev("sdb") + "). Adding to registry"), 1);
  EXPECT_EQ(registry_.Get("sdb").value()->Name, "sdb");

  touch(dev("sdb1"));
  touch(dev("sdc"));  // an exportable disk whose probe fails
  ASSERT_TRUE(WaitUntil([&] { return probes("sdc") == 1; }));
  // The probe is recorded before the watcher logs its outcome, so the line needs a wait of its
  // own. sdb1 was created first and events are handled in order, so its line is there by then as
  // well.
  ASSERT_TRUE(WaitUntil([&] { return log.CountLines("got error processing " + dev("sdc")) == 1; }))
      << log.Text();
  EXPECT_EQ(log.CountLines("Got error processing device " + dev("sdb1") +
                           ": sdb1 not a exportable "
                           "block device: sdb1 has no entry in /sys/block (a partition?)"),
            1)
      << log.Text();
  EXPECT_FALSE(registered("sdb1"));
  EXPECT_FALSE(registered("sdc"));
  EXPECT_EQ(settles_.load(), 3) << "one settle before every probe";

  fs::remove(dev("sdb1"));  // never registered: nothing logged
  fs::remove(dev("sdb"));
  // sdb1 was deleted first, so once sdb has left the registry the deletion of sdb1 has been
  // handled too, and the checks for silence below are meaningful.
  ASSERT_TRUE(WaitUntil([&] { return !registered("sdb"); }));
  EXPECT_EQ(log.CountLines("removing " + dev("sdb") + " from registry"), 1);
  EXPECT_EQ(log.CountLines("removing " + dev("sdb1") + " from registry"), 0);
  // Wider than the count above: it rules out other wordings that mention the path followed by
  // "from".
  EXPECT_THAT(log.Text(), ::testing::Not(::testing::HasSubstr(dev("sdb1") + " from")));
}

// With a disk list, an entry of another name is neither probed nor added;
// the listed one is added as before.
TEST_F(WatcherTest, DiskListLimitsWhatIsAdded) {
  // The probe would accept both names, so only the disk list can keep sdb out.
  disks_ = {{"sdb", false}, {"sdc", false}};
  WatcherOptions o = options();
  o.disks = platform::NameList::Parse("sdc").value();
  StderrCapture log;
  start(false, std::move(o));
  touch(dev("sdb"));
  touch(dev("sdc"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdc"); }));
  // Events come in order: sdb's was handled before sdc's.
  EXPECT_FALSE(registered("sdb"));
  EXPECT_EQ(probes("sdb"), 0u);
  // One settle for two arrivals shows that the list is checked before settling, not just before
  // the probe.
  EXPECT_EQ(settles_.load(), 1);
  EXPECT_THAT(log.Text(), ::testing::Not(::testing::HasSubstr(dev("sdb"))));
}

TEST_F(WatcherTest, MountedDisksAreSkippedOnlyWhenAsked) {
  for (bool ignoreMounted : {true, false}) {
    SCOPED_TRACE(ignoreMounted);
    disks_ = {{"sdm", true}};
    StderrCapture log;
    start(ignoreMounted);
    touch(dev("sdm"));
    // probed_ is not cleared between the rounds: the first leaves one probe of sdm, and the second
    // brings the total to two.
    ASSERT_TRUE(WaitUntil([&] { return probes("sdm") == (ignoreMounted ? 1u : 2u); }));
    if (ignoreMounted) {
      ASSERT_TRUE(WaitUntil([&] {
        return log.CountLines("Device " + dev("sdm") + " has mounted partitions. Skipping") == 1;
      }));
      EXPECT_FALSE(registered("sdm"));
    } else {
      ASSERT_TRUE(WaitUntil([&] { return registered("sdm"); }));
      EXPECT_EQ(log.CountLines("Device " + dev("sdm") + " has mounted partitions. Skipping"), 0);
    }
    // Stopping first keeps the removal below from being seen as an event. The file has to go
    // because touching an existing one creates nothing, and the second round would wait in vain.
    watcher_->Stop();
    fs::remove(dev("sdm"));
  }
}

// A failed settle does not end the handling of an arrival: both the error and the captured output
// go into one log line, and the disk is still probed and registered.
TEST_F(WatcherTest, FailedSettleIsLoggedAndTheProbeStillRuns) {
  disks_ = {{"sdb", false}};
  settle_err_ = platform::Error::New("exit status 1");
  settle_out_ = "queue not empty";
  StderrCapture log;
  start();
  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  EXPECT_EQ(log.CountLines("udevadm failed with err: exit status 1. stdout: queue not empty"), 1)
      << log.Text();
}

TEST_F(WatcherTest, MoveInIsAnArrivalAndMoveAwayIsIgnored) {
  disks_ = {{"sdb", false}};
  StderrCapture log;
  start();
  // Created outside the watched directory, so the rename that follows is the only event for sdb.
  touch(root_ / "outside" / "sdb");
  fs::rename(root_ / "outside" / "sdb", dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  fs::rename(dev("sdb"), root_ / "outside" / "sdb");
  // Events are handled in order: once a node created after the rename has
  // been probed, the rename has been seen and passed over.
  touch(dev("sdc"));
  // sdc is not in disks_, so its probe fails and it serves purely as a marker in the event order.
  ASSERT_TRUE(WaitUntil([&] { return probes("sdc") == 1; }));
  fs::remove(dev("sdc"));
  EXPECT_TRUE(registered("sdb"));
  EXPECT_EQ(log.CountLines("removing " + dev("sdb") + " from registry"), 0) << log.Text();
}

TEST_F(WatcherTest, RecreatedNodeGetsAFreshVolume) {
  disks_ = {{"sdb", false}};
  start();
  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  // Holding this pointer keeps the first volume alive, so the second cannot be given the same
  // address and the comparison below is sound.
  auto first = registry_.Get("sdb").value();
  // Marks the first volume, so that a reused record would show "error" where a new one shows
  // "idle".
  first->UpdateChecksumStatus([](storage::ChecksumStatus& s) { s.Status = "error"; });
  fs::remove(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return !registered("sdb"); }));
  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  auto second = registry_.Get("sdb").value();
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(second->Status(), "idle");
}

// An inotify watch covers a directory's direct entries only. The directory "disk" is itself an
// arrival and is probed; what is created inside it is not.
TEST_F(WatcherTest, EntriesBelowTheDirectoryProduceNoEvents) {
  invalid_ = {"disk"};
  start();
  fs::create_directories(dev("disk"));
  ASSERT_TRUE(WaitUntil([&] { return probes("disk") == 1; }));
  touch(dev("disk") + "/by-id-link");
  fs::remove(dev("disk") + "/by-id-link");
  touch(dev("marker"));  // events are handled in order: once this is probed...
  ASSERT_TRUE(WaitUntil([&] { return probes("marker") == 1; }));
  EXPECT_EQ(probes("by-id-link"), 0u);  // ...the nested entry would have been too
}

// Building the worker succeeds because it only sets up inotify; the directory is first looked at
// in Start().
TEST_F(WatcherTest, StartFailsOnAMissingDirectoryAndStopEndsWatching) {
  WatcherOptions o = options();
  o.dir = (root_ / "no-such-dir").string();
  auto w = NewBlockDeviceWatcherWorker(false, o);
  ASSERT_TRUE(w.ok());
  platform::Error err = (*w)->Start();
  EXPECT_FALSE(err.ok());
  EXPECT_THAT(err.message(), ::testing::HasSubstr("no such file or directory"));
  // Stop() also has to work after a failed Start(), where the loop thread was already running and
  // still has to be joined.
  EXPECT_TRUE((*w)->Stop().ok());

  disks_ = {{"sdb", false}, {"sdc", false}};
  start();
  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  // Stop() joins the loop thread, so no event can be handled after it returns.
  EXPECT_TRUE(watcher_->Stop().ok());
  touch(dev("sdc"));
  // A probe that must not come gives no event to wait for: a while is given.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(probes("sdc"), 0u);
  EXPECT_FALSE(registered("sdc"));
}

// ---- "udevadm settle" through the search path ----

class UdevadmTest : public WatcherTest {
 protected:
  // PATH is reduced to a single directory made for the test, so a udevadm installed on the host
  // cannot be found. The base SetUp comes first because it sets root_.
  void SetUp() override {
    WatcherTest::SetUp();
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    fs::create_directories(root_ / "bin");
    ::setenv("PATH", (root_ / "bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // PATH belongs to the whole process, so it has been put back by now for the tests that follow
    // in it.
    WatcherTest::TearDown();
  }
  // The interpreter is named by its absolute path, so the script starts despite the reduced PATH.
  // Without the execute permission the file could not be run as a program.
  void stub(const std::string& body) {
    fs::path p = root_ / "bin" / "udevadm";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string saved_path_;
};

// The first script exits with 9 unless its arguments are exactly "settle", so success also proves
// the command line. The second shows that output is kept, newline included, when the program
// fails.
TEST_F(UdevadmTest, SettleOutcomes) {
  struct Case {
    const char* label;
    const char* script;  // empty: no udevadm on the search path
    std::string error, out;
  };
  const std::vector<Case> cases = {
      {"settles", "[ \"$*\" = settle ] || exit 9", "", ""},
      {"fails with output", "echo still busy; exit 3", "exit status 3", "still busy\n"},
      {"missing", "", "exec: \"udevadm\": executable file not found in $PATH", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the previous case's script; otherwise the "missing" case would run it.
    fs::remove(root_ / "bin" / "udevadm");
    if (*c.script) stub(c.script);
    // Filled beforehand to show that the output is replaced in each case, even when no program
    // could be started.
    std::string out = "left over";
    platform::Error err = runUdevadmSettle(out);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(out, c.out);
  }
}

// No stub is written here, so the lookup fails. That must cost no more than a log line with empty
// output: the disk is registered all the same.
TEST_F(UdevadmTest, WatcherWithoutUdevadmLogsAndStillProbes) {
  disks_ = {{"sdb", false}};
  WatcherOptions o = options();
  o.settle = nullptr;  // the real "udevadm settle"
  StderrCapture log;
  start(false, o);
  touch(dev("sdb"));
  ASSERT_TRUE(WaitUntil([&] { return registered("sdb"); }));
  EXPECT_EQ(log.CountLines("udevadm failed with err: exec: \"udevadm\": executable file not found "
                           "in $PATH. stdout: "),
            1)
      << log.Text();
}

}  // namespace
}  // namespace replicator::worker
