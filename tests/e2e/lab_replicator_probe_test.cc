// The replicator program over lab disks (lab_replicator_probe_test.cmake):
// sdb blank, sdc with ext4 and vfat partitions, sdd with a mounted partition.
// Start-up fills the registry from the probe, the API shows what was probed,
// the watcher follows disks added and removed, and an enumeration failure and
// the watcher's failures are fatal with their lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/services.h"

DISKLAB_GUARD_ALL_TESTS();

extern char** environ;

namespace {

using e2e::FreePort;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A program running in the background, its standard error in a file; ended
// with SIGTERM (it handles no signal) when the object goes.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& err_file)
      : err_file_(err_file) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  bool Running() const {
    int st;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }
  std::string Log() const { return ReadAll(err_file_); }
  // Waits until the log holds text; false after 20 s or when the program ended.
  bool WaitForLog(const std::string& text) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Log().find(text) != std::string::npos) return true;
      if (!Running()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string err_file_;
};

class ReplicatorLabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new e2e::TempDir;
    auto r = e2e::RunProgram(
        e2e::BinPath("replicator"),
        {"gen-certs", "-output-dir", certs_->path(), "-certificate-hosts", "127.0.0.1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  std::vector<std::string> RunArgs(int port) const {
    return {e2e::BinPath("replicator"),
            "run",
            "-cert",
            *certs_ / "srv-cert.pem",
            "-key",
            *certs_ / "srv-key.pem",
            "-ca-cert",
            *certs_ / "ca-cert.pem",
            "-listen-port",
            std::to_string(port)};
  }

  // GET over HTTPS with the client certificate; the body, then the status
  // on a line of its own.
  e2e::ProgramResult Get(int port, const std::string& path) const {
    return e2e::RunProgram(
        "/usr/bin/curl", {"-sS", "--max-time", "10", "--cacert", *certs_ / "ca-cert.pem", "--cert",
                          *certs_ / "client-cert.pem", "--key", *certs_ / "client-key.pem", "-w",
                          "\n%{http_code}", "https://127.0.0.1:" + std::to_string(port) + path});
  }

  static e2e::TempDir* certs_;
};

e2e::TempDir* ReplicatorLabTest::certs_ = nullptr;

TEST_F(ReplicatorLabTest, EnumerationFailureIsFatal) {
  ASSERT_EQ(disklab::Run({"add", "sdz:16M:gpt:none:links=0"}), 0);
  std::vector<std::string> argv = RunArgs(FreePort());
  auto r = e2e::RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
  disklab::Run({"remove", "sdz"});
  EXPECT_EQ(r.status, 1);
  auto lines = e2e::Lines(r.err);
  ASSERT_FALSE(lines.empty()) << r.err;
  std::string msg;
  ASSERT_TRUE(e2e::LogMessage(lines.back(), &msg));
  EXPECT_EQ(msg, "Failed to initialize the block volume registry: \"exit status 2\"");
}

// The watcher's two fatal lines. The program runs in a user namespace of its
// own whose inotify limits are set to 0: no inotify instance at all, or an
// instance that may watch nothing.
TEST_F(ReplicatorLabTest, WatcherFailuresAreFatal) {
  struct Case {
    const char* limit;
    const char* line;
  } cases[] = {
      {"max_inotify_instances", "failed to create block device watcher"},
      {"max_inotify_watches", "Failed to start block device watcher"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {
        "/usr/bin/unshare",
        "--user",
        "--map-root-user",
        "/bin/sh",
        "-c",
        std::string("echo 0 > /proc/sys/user/") + c.limit + " && exec \"$0\" \"$@\""};
    std::vector<std::string> run = RunArgs(FreePort());
    argv.insert(argv.end(), run.begin(), run.end());
    argv.push_back("-watch-devices");
    auto r = e2e::RunProgram(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    EXPECT_EQ(r.status, 1) << c.limit << ": " << r.err;
    auto lines = e2e::Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.limit;
    std::string msg;
    ASSERT_TRUE(e2e::LogMessage(lines.back(), &msg)) << c.limit;
    EXPECT_EQ(msg, c.line) << c.limit;
    // The registry was filled first: the probe ran for the disks.
    EXPECT_THAT(r.err, HasSubstr(" could not find match for sdb\n")) << c.limit;
  }
}

TEST_F(ReplicatorLabTest, ServesProbedDisksAndFollowsTheWatcher) {
  e2e::TempDir run_dir;
  const int port = FreePort();
  std::vector<std::string> args = RunArgs(port);
  args.push_back("-watch-devices");
  Background replicator(args, run_dir / "stderr");
  ASSERT_TRUE(replicator.WaitForLog("Starting block device watcher")) << replicator.Log();

  // Wait for the listener.
  e2e::ProgramResult list;
  for (int i = 0; i < 100; ++i) {
    list = Get(port, "/api/v1/dev");
    if (list.status == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(list.status, 0) << list.err << replicator.Log();
  EXPECT_THAT(list.out, HasSubstr("\"device-name\": \"sdb\""));
  EXPECT_THAT(list.out, HasSubstr("\"device-name\": \"sdc\""));
  // ignore-mounted-disks is on by default.
  EXPECT_THAT(list.out, Not(HasSubstr("\"device-name\": \"sdd\"")));
  EXPECT_THAT(list.out, Not(HasSubstr("\"device-name\": \"sdc1\"")));  // not a disk

  auto sdc = Get(port, "/api/v1/dev/sdc");
  ASSERT_EQ(sdc.status, 0) << sdc.err;
  EXPECT_THAT(sdc.out, HasSubstr("\"device-path\": \"/dev/sdc\""));
  EXPECT_THAT(sdc.out, HasSubstr("\"uuid\": \"" + disklab::Fact("sdc1", "uuid") + "\""));
  EXPECT_THAT(sdc.out, HasSubstr("\"uuid\": \"" + disklab::Fact("sdc2", "uuid") + "\""));
  EXPECT_THAT(sdc.out, HasSubstr("\"fs\": \"vfat\""));
  EXPECT_THAT(sdc.out, HasSubstr("\"size\": 33554432"));
  EXPECT_THAT(sdc.out, HasSubstr("\"start-sector\": 2048"));
  EXPECT_THAT(sdc.out, HasSubstr("\"has-mounted-partitions\": false"));
  EXPECT_THAT(sdc.out, testing::EndsWith("\n200"));

  // A disk attached while running, then detached.
  ASSERT_EQ(disklab::Run({"add", "sdq:16M:gpt:ext4"}), 0);
  ASSERT_TRUE(replicator.WaitForLog("new device detected (/dev/sdq). Adding to registry"))
      << replicator.Log();
  EXPECT_TRUE(replicator.WaitForLog(
      "Got error processing device /dev/sdq1: sdq1 not a exportable block device: sdq1 has no "
      "entry in /sys/block (a partition?)"))
      << replicator.Log();
  auto sdq = Get(port, "/api/v1/dev/sdq");
  EXPECT_THAT(sdq.out, HasSubstr("\"uuid\": \"" + disklab::Fact("sdq1", "uuid") + "\""));
  EXPECT_THAT(sdq.out, testing::EndsWith("\n200"));

  ASSERT_EQ(disklab::Run({"remove", "sdq"}), 0);
  ASSERT_TRUE(replicator.WaitForLog("removing /dev/sdq from registry")) << replicator.Log();
  EXPECT_THAT(replicator.Log(), Not(HasSubstr("removing /dev/sdq1")));
  sdq = Get(port, "/api/v1/dev/sdq");
  EXPECT_THAT(sdq.out, testing::EndsWith("\n404"));

  // The probe's own lines: no state file, so no match for any disk.
  EXPECT_THAT(replicator.Log(), HasSubstr(" could not find match for sdb\n"));
  EXPECT_THAT(replicator.Log(), Not(HasSubstr("Failed")));
  EXPECT_TRUE(replicator.Running()) << replicator.Log();
}

}  // namespace
