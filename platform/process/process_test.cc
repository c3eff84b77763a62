/*
 * Runs real programs and checks their output, exit status and exact error texts, then descriptor
 * release, the path search and the open-file limit. Shell commands and scripts in temporary
 * directories provide the cases. Two tests change state of the whole process, the PATH variable
 * and the soft file limit, so they must not run beside threads that depend on either.
 */
#include "platform/process/process.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform::process {
namespace {

// Counts . and .. and the directory's own descriptor as well, so the number is good only for
// comparing with another call.
int OpenFdCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}

TEST(ProcessRunTest, ResultsAndErrorTexts) {
  // Status -1 stands for both a child ended by a signal and one not started; the error text tells
  // them apart.
  const struct {
    std::vector<std::string> argv;
    std::string out;
    int status;
    std::string error;
  } cases[] = {
      {{"true"}, "", 0, ""},
      {{"false"}, "", 1, "exit status 1"},
      {{"sh", "-c", "exit 7"}, "", 7, "exit status 7"},
      {{"printf", "%s|%s", "a b", "$HOME;*"}, "a b|$HOME;*", 0, ""},  // no shell in between
      {{"sh", "-c", "echo out; echo err >&2; exit 3"}, "out\n", 3, "exit status 3"},
      {{"cat"}, "", 0, ""},  // standard input is /dev/null: cat ends at once
      {{"sh", "-c", "kill -KILL $$"}, "", -1, "signal: killed"},
      {{"sh", "-c", "kill -TERM $$"}, "", -1, "signal: terminated"},
      {{"no-such-program-here"},
       "",
       -1,
       "exec: \"no-such-program-here\": executable file not found in $PATH"},
      {{"/no/such/dir/prog"},
       "",
       -1,
       "exec: \"/no/such/dir/prog\": stat /no/such/dir/prog: no such file or directory"},
      {{""}, "", -1, "exec: \"\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    Output o = process::Run(c.argv);
    std::string label = ::testing::PrintToString(c.argv);
    EXPECT_EQ(o.out, c.out) << label;
    EXPECT_EQ(o.exit_status, c.status) << label;
    EXPECT_EQ(o.error.message(), c.error) << label;
    // stderr is discarded by default, so err stays empty even for the case that writes to it.
    EXPECT_EQ(o.err, "") << label;
  }
}

TEST(ProcessRunTest, FilesThatCannotRun) {
  char tmpl[] = "/tmp/procrunXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string plain = dir + "/plain", garbage = dir + "/garbage";
  std::ofstream(plain) << "#!/bin/sh\necho hi\n";
  std::ofstream(garbage) << "\x01\x02 not a program\n";
  chmod(plain.c_str(), 0644);
  // Executable by its mode but not in a form the kernel can run, so it passes LookPath and fails
  // at the spawn; plain and dir are refused before that.
  chmod(garbage.c_str(), 0755);
  EXPECT_EQ(process::Run({plain}).error.message(), "exec: \"" + plain + "\": permission denied");
  EXPECT_EQ(process::Run({dir}).error.message(), "exec: \"" + dir + "\": permission denied");
  EXPECT_EQ(process::Run({garbage}).error.message(),
            "exec: \"" + garbage + "\": exec format error");
  std::filesystem::remove_all(dir);
}

TEST(ProcessRunTest, StderrModes) {
  Output o =
      process::Run({"sh", "-c", "echo out; echo err >&2"}, {.stderr_mode = Stderr::kCapture});
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
  EXPECT_FALSE(o.error);
}

TEST(ProcessRunTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // Each stream far beyond a pipe's buffer, written alternately.
  Output o = process::Run({"sh", "-c",
                           "i=0; while [ $i -lt 8 ]; do head -c 200000 /dev/zero; "
                           "head -c 200000 /dev/zero >&2; i=$((i+1)); done"},
                          {.stderr_mode = Stderr::kCapture});
  EXPECT_FALSE(o.error) << o.error.message();
  // 8 rounds of 200000 bytes on each stream.
  EXPECT_EQ(o.out.size(), 1600000u);
  EXPECT_EQ(o.err.size(), 1600000u);
}

TEST(ProcessRunTest, ReleasesEveryDescriptor) {
  // Each round has one run that succeeds and one that fails before a pipe is made; a descriptor
  // lost in either would leave the count higher.
  int before = OpenFdCount();
  for (int i = 0; i < 20; ++i) {
    (void)process::Run({"true"}, {.stderr_mode = Stderr::kCapture});
    (void)process::Run({"no-such-program-here"});
  }
  EXPECT_EQ(OpenFdCount(), before);
}

TEST(ProcessLookPathTest, SearchesPathInOrder) {
  char tmpl[] = "/tmp/lookpathXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string a = dir + "/a", b = dir + "/b";
  mkdir(a.c_str(), 0755);
  mkdir(b.c_str(), 0755);
  std::ofstream(a + "/tool") << "#!/bin/sh\necho a\n";
  std::ofstream(b + "/tool") << "#!/bin/sh\necho b\n";
  chmod((a + "/tool").c_str(), 0644);  // not executable: skipped
  chmod((b + "/tool").c_str(), 0755);
  const char* old = getenv("PATH");
  std::string saved = old ? old : "";
  // Only the two test directories are searched; the script names /bin/sh in full, so it needs no
  // PATH entry.
  setenv("PATH", (a + ":" + b).c_str(), 1);
  auto found = LookPath("tool");
  Output o = process::Run({"tool"});
  // Restored before the assertions, as a failing ASSERT returns from the test at once.
  setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(*found, b + "/tool");
  EXPECT_EQ(o.out, "b\n");
  std::filesystem::remove_all(dir);
}

// The soft limit goes up to the hard one; at the hard limit already it
// stays there.
TEST(ProcessLimitsTest, RaiseOpenFileLimitReachesTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  // The soft limit may not exceed the hard one, hence the smaller of the two.
  low.rlim_cur = std::min<rlim_t>(before.rlim_max, 64);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
  EXPECT_EQ(now.rlim_max, before.rlim_max);
  // Now soft equals hard, so the call skips setrlimit and returns the same value.
  EXPECT_EQ(RaiseOpenFileLimit(), before.rlim_max);
}

}  // namespace
}  // namespace platform::process
