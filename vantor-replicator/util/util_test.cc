/*
 * Checks address parsing on fixed texts and the listing on interfaces the tests set up themselves.
 * The listing runs in a forked child with its own network namespace, so the host's interfaces
 * neither change nor affect the result. The child writes one address per line into a pipe, and its
 * exit status tells whether the setup worked. Where it did not, the tests are skipped instead of
 * failing.
 */
#include "vantor-replicator/util/util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace replicator::util {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(IPTest, Parse) {
  struct Case {
    const char* in;
    const char* want;  // String() of the result; nullptr: not an address
    bool v4;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"2001:db8::1", "2001:db8::1", false},
      {"::ffff:192.0.2.9", "192.0.2.9", true},
      {"::", "::", false},
      {" 10.0.0.5", nullptr, false},
      {"10.0.0.5 ", nullptr, false},
      {"010.0.0.5", nullptr, false},
      {"10.0.0", nullptr, false},
      {"256.0.0.1", nullptr, false},
      {"fe80::1%eth0", nullptr, false},
      {"gateway", nullptr, false},
      {"", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<IP> ip = IP::Parse(c.in);
    if (c.want == nullptr) {
      EXPECT_FALSE(ip.has_value());
      continue;
    }
    ASSERT_TRUE(ip.has_value());
    EXPECT_EQ(ip->String(), c.want);
    EXPECT_EQ(ip->IsV4(), c.v4);
    EXPECT_EQ(ip->To4().has_value(), c.v4);
  }
}

TEST(IPTest, Loopback) {
  for (const char* s : {"127.0.0.1", "127.255.0.9", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IP::Parse(s)->IsLoopback()) << s;
  }
  for (const char* s : {"128.0.0.1", "10.0.0.1", "::2", "fe80::1", "::"}) {
    EXPECT_FALSE(IP::Parse(s)->IsLoopback()) << s;
  }
}

// Runs GetLocalIPAddresses in a child inside a network namespace of its
// own, after setting it up with `ip` commands. Returns the addresses, or
// nullopt when no namespace can be made here (not root, no iproute2).
std::optional<std::vector<std::string>> AddressesInNewNamespace(
    const std::vector<std::string>& commands) {
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // Done after the fork because unshare moves the calling process, and the test process must
    // keep its own network. Exit codes 77 and 78 mark a failed setup, which the parent turns into
    // nullopt.
    if (unshare(CLONE_NEWNET) != 0) _exit(77);
    for (const std::string& c : commands) {
      if (std::system(("ip " + c + " >/dev/null 2>&1").c_str()) != 0) _exit(78);
    }
    auto r = GetLocalIPAddresses();
    std::string out;
    if (!r.ok()) {
      // A listing error travels as an ordinary line with exit status 0, so it shows up in the
      // test's comparison of addresses.
      out = "error: " + r.error().message() + "\n";
    } else {
      for (const IP& ip : *r) out += ip.String() + "\n";
    }
    if (write(fds[1], out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(1);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(fds[1]);
  std::string text;
  char buf[512];
  // Reads to the end before waitpid, so a child with more output than the pipe holds cannot block
  // while the parent waits for it.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)) {
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

TEST(GetLocalIPAddressesTest, OnlyLoopbackGivesNone) {
  auto got = AddressesInNewNamespace({"link set lo up"});
  if (!got) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_THAT(*got, IsEmpty());
}

// Addresses come interface by interface (in index order, up or down), each
// interface's IPv4 and IPv6 addresses together; loopback ones are left out
// wherever they are.
TEST(GetLocalIPAddressesTest, GroupedByInterfaceInSystemOrder) {
  // d0 is created first and so gets the lower index, while d1 gets its address first, which shows
  // that grouping does not follow the order of the addr commands. With addrgenmode none, d1 gets
  // no automatic link-local address when it comes up; d0 stays down.
  auto got = AddressesInNewNamespace({
      "link set lo up",
      "link add d0 type bridge",
      "link add d1 type bridge",
      "link set d1 addrgenmode none",
      "addr add 10.2.0.1/24 dev d1",
      "addr add 10.1.0.1/24 dev d0",
      "-6 addr add fd00::1/64 dev d0 nodad",
      "addr add 10.1.0.2/24 dev d0",
      "addr add 127.1.2.3/8 dev d0",
      "-6 addr add fd00:2::1/64 dev d1 nodad",
      "link set d1 up",
  });
  if (!got) GTEST_SKIP() << "cannot make a network namespace here";
  EXPECT_THAT(*got, ElementsAre("10.1.0.1", "10.1.0.2", "fd00::1", "10.2.0.1", "fd00:2::1"));
}

}  // namespace
}  // namespace replicator::util
