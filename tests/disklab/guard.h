// Test-side view of the disk lab (tests/disklab/disklab).
//
// A test binary that touches block devices must run only inside a lab, never
// against the machine's real /dev. Put DISKLAB_GUARD_ALL_TESTS() at namespace
// scope in one of its sources: outside a lab every test is then skipped (or,
// when the environment variable DISKLAB_REQUIRED is set, as it is for tests
// registered with vantor_lab_test, the run fails before any test starts).
// DISKLAB_GUARD() does the same inside a single test or fixture SetUp.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace disklab {

inline constexpr const char* kMarkerDir = "/dev/.disklab";

// True only inside a lab: its marker file exists and the /dev that this
// process sees is the lab's own tmpfs.
inline bool InDiskLab() {
  struct stat st {};
  if (::stat("/dev/.disklab/marker", &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::ifstream mounts("/proc/self/mounts");
  std::string line, dev_source, dev_type;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    fields >> source >> target >> type;
    if (target == "/dev") {  // the last one listed is the one on top
      dev_source = source;
      dev_type = type;
    }
  }
  return dev_source == "disklab-dev" && dev_type == "tmpfs";
}

// A fact the lab recorded about a device: Fact("sdc", "backing") is the
// backing file of disk sdc; "uuid" and "fs" exist for devices with a file
// system, "disk" for partitions, "loop" for disks. Empty when not recorded.
inline std::string Fact(const std::string& name, const std::string& what) {
  std::ifstream in(std::string(kMarkerDir) + "/" + name + "." + what);
  std::string value;
  std::getline(in, value);
  return value;
}

inline std::string BackingFile(const std::string& disk) { return Fact(disk, "backing"); }

// The lab's script, for add/remove/mount from inside a test.
inline std::string Script() {
  const char* s = std::getenv("DISKLAB");
  return s ? s : "";
}

// Runs the lab script with args (no shell); returns its exit status, or -1.
inline int Run(const std::vector<std::string>& args) {
  std::string script = Script();
  if (script.empty()) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(script.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(script.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class GuardEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (InDiskLab()) return;
    if (std::getenv("DISKLAB_REQUIRED") != nullptr) {
      // Not a test failure that lets the tests run on: stop the binary.
      std::fputs("not inside the disk lab: refusing to touch block devices\n", stderr);
      std::_Exit(1);
    }
    GTEST_SKIP() << "not inside the disk lab (run through tests/disklab/disklab)";
  }
};

}  // namespace disklab

#define DISKLAB_GUARD()                                                              \
  do {                                                                               \
    if (!::disklab::InDiskLab()) {                                                   \
      if (std::getenv("DISKLAB_REQUIRED") != nullptr) {                              \
        FAIL() << "not inside the disk lab: refusing to touch block devices";        \
      }                                                                              \
      GTEST_SKIP() << "not inside the disk lab (run through tests/disklab/disklab)"; \
    }                                                                                \
  } while (0)

#define DISKLAB_GUARD_ALL_TESTS()                                        \
  [[maybe_unused]] static ::testing::Environment* const disklab_guard_ = \
      ::testing::AddGlobalTestEnvironment(new ::disklab::GuardEnvironment)
