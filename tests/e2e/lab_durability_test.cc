// Durable before acknowledged, shown by the system calls themselves: the
// writer and vantor-sync run under strace, and the traces must show every
// journal line written only after an fdatasync of the destination disk that
// began once the chunk's bytes were written, and the answer to a durable
// write sent only after such an fdatasync ended. (A power loss cannot be
// staged with loop devices; the order of these calls is what makes the
// journal safe across one.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

constexpr int64_t kChunk = 1 << 20;

// One finished system call of a trace: strace -f -ttt -T lines, a call cut
// by another thread's ("<unfinished ...>", "<... x resumed>") joined again.
struct Call {
  int pid = 0;
  double start = 0, end = 0;
  std::string name, args;  // args: the text between the parentheses
  long long result = 0;
};

std::vector<Call> ParseTrace(const std::string& path) {
  static const std::regex line_re(R"(^(\d+) +(\d+\.\d+) (.*)$)");
  static const std::regex resumed_re(R"(^<\.\.\. (\w+) resumed>(.*)$)");
  static const std::regex done_re(R"(^(\w+)\((.*)\) += (-?\d+).*<(\d+\.\d+)>$)");
  std::map<int, std::pair<double, std::string>> pending;  // by pid: start, text so far
  std::vector<Call> calls;
  for (const std::string& l : Lines(ReadWhole(path))) {
    std::smatch m;
    if (!std::regex_match(l, m, line_re)) continue;
    const int pid = std::stoi(m[1]);
    double start = std::stod(m[2]);
    std::string text = m[3];
    const std::string kUnfinished = " <unfinished ...>";
    if (text.size() > kUnfinished.size() &&
        text.compare(text.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      pending[pid] = {start, text.substr(0, text.size() - kUnfinished.size())};
      continue;
    }
    std::smatch r;
    if (std::regex_match(text, r, resumed_re)) {
      auto it = pending.find(pid);
      if (it == pending.end()) continue;
      start = it->second.first;
      text = it->second.second + std::string(r[2]);
      pending.erase(it);
    }
    std::smatch d;
    if (!std::regex_match(text, d, done_re)) continue;  // signals, errors without "= n"
    Call c;
    c.pid = pid;
    c.start = start;
    c.end = start + std::stod(d[4]);
    c.name = d[1];
    c.args = d[2];
    c.result = std::stoll(d[3]);
    calls.push_back(std::move(c));
  }
  return calls;
}

int FirstArgFd(const Call& c) { return std::atoi(c.args.c_str()); }

// pwrite64's count and position: its last two arguments.
std::pair<int64_t, int64_t> CountAndPosition(const Call& c) {
  size_t b = c.args.rfind(", ");
  size_t a = c.args.rfind(", ", b - 1);
  return {std::stoll(c.args.substr(a + 2, b - a - 2)), std::stoll(c.args.substr(b + 2))};
}

// What the writer did to one device: its writes and flushes while open.
struct DeviceCalls {
  std::vector<Call> writes, syncs;  // pwrite64 and successful fdatasync
};

DeviceCalls CallsOn(const std::vector<Call>& trace, const std::string& path) {
  DeviceCalls out;
  std::set<int> open;            // fds of path now
  for (const Call& c : trace) {  // in the order of their ends
    if (c.name == "openat" && c.result >= 0 &&
        c.args.find("\"" + path + "\"") != std::string::npos) {
      open.insert(static_cast<int>(c.result));
    } else if (c.name == "close") {
      open.erase(FirstArgFd(c));
    } else if (c.name == "pwrite64" && open.count(FirstArgFd(c)) && c.result > 0) {
      out.writes.push_back(c);
    } else if (c.name == "fdatasync" && open.count(FirstArgFd(c)) && c.result == 0) {
      out.syncs.push_back(c);
    }
  }
  return out;
}

// The end of the last write, before `before`, that touched [off, off+len).
double LastWriteEnd(const DeviceCalls& d, int64_t off, int64_t len, double before) {
  double last = -1;
  for (const Call& w : d.writes) {
    auto [n, pos] = CountAndPosition(w);
    if (w.start < before && pos < off + len && off < pos + n) last = std::max(last, w.end);
  }
  return last;
}

// An fdatasync that began after `after` and ended before `before`.
bool SyncBetween(const DeviceCalls& d, double after, double before) {
  for (const Call& s : d.syncs) {
    if (s.start >= after && s.end <= before) return true;
  }
  return false;
}

std::string Random(size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    memcpy(&s[i], &v, 8);
  }
  return s;
}

// The command line (for env) that runs a program under strace: LeakSanitizer
// cannot stop a traced process's threads, so a sanitizer build's leak check
// is off there.
std::vector<std::string> Traced(const std::vector<std::string>& strace_args,
                                const std::vector<std::string>& program) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  std::vector<std::string> argv = {
      "ASAN_OPTIONS=" + std::string(asan && *asan ? std::string(asan) + ":" : "") +
          "detect_leaks=0",
      "/usr/bin/strace"};
  argv.insert(argv.end(), strace_args.begin(), strace_args.end());
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

TEST(Durability, JournalLinesAndAnswersComeAfterTheFlush) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  TempDir dir;
  {
    int fd = open("/dev/sdb", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string img = Random(8 << 20, 7);
    ASSERT_EQ(pwrite(fd, img.data(), img.size(), 0), static_cast<ssize_t>(img.size()));
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
  }
  const int rport = FreePort(), wport = FreePort();
  Child replicator(BinPath("replicator"),
                   {"run", "-listen-port", std::to_string(rport), "-cert", certs / "srv-cert.pem",
                    "-key", certs / "srv-key.pem", "-ca-cert", certs / "ca-cert.pem", "-chunk-size",
                    std::to_string(kChunk)});
  ASSERT_TRUE(WaitListening(rport)) << replicator.Stderr();
  const std::string wtrace = dir / "writer.trace";
  const std::string strace_set =
      "trace=openat,close,pwrite64,fdatasync,accept,accept4,write,writev,sendmsg,sendto";
  Child writer("/usr/bin/env",
               Traced({"-f", "-qq", "-ttt", "-T", "-s", "32", "-e", strace_set, "-o", wtrace},
                      {BinPath("vantor-writer"), "run", "-listen-port", std::to_string(wport),
                       "-cert", certs / "srv-cert.pem", "-key", certs / "srv-key.pem", "-ca-cert",
                       certs / "ca-cert.pem"}));
  ASSERT_TRUE(WaitListening(wport, 30s)) << writer.Stderr();
  {
    Client c(certs, rport, Proto::kH1);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      Response r = c.Get("/api/v1/dev/sdb?brief=true");
      if (r.body.find("\"percentage\": 100") != std::string::npos &&
          r.body.find("\"status\": \"idle\"") != std::string::npos) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "sdb not checksummed";
      std::this_thread::sleep_for(50ms);
    }
  }

  // The copy, its journal writes traced.
  const std::string journal = dir / "copy.journal", strace_sync = dir / "sync.trace";
  std::vector<std::string> sync_argv = Traced(
      {"-f", "-qq", "-ttt", "-T", "-s", "128", "-e", "trace=openat,write", "-o", strace_sync},
      {BinPath("vantor-sync"), "replicate", "-source", "https://localhost:" + std::to_string(rport),
       "-destination", "https://localhost:" + std::to_string(wport), "-ca-cert",
       certs / "ca-cert.pem", "-cert", certs / "client-cert.pem", "-key", certs / "client-key.pem",
       "-disk", "sdb:sdc", "-journal", journal, "-progress", "none"});
  auto sync = RunProgram("/usr/bin/env", sync_argv);
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  EXPECT_TRUE(ReadWhole("/dev/sdb") == ReadWhole("/dev/sdc"));

  // One durable write of its own, on a connection of its own.
  const std::string data = Random(3 * 4096, 8);
  {
    Client c(certs, wport, Proto::kH1);
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {"X-Client-Token: d"}).status, 200);
    Response r = c.Post("/api/v1/dev/sdc",
                        {"X-Client-Token: d", "X-Write-Offset: 4096", "X-Write-Durable: 1"}, data);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {"X-Client-Token: d"}).status, 200);
  }
  // The writer is strace's child (env became strace): stopping it ends the
  // trace.
  const std::string kids = ReadWhole("/proc/" + std::to_string(writer.pid()) + "/task/" +
                                     std::to_string(writer.pid()) + "/children");
  ASSERT_FALSE(kids.empty());
  ASSERT_EQ(kill(std::stoi(kids), SIGTERM), 0);
  ASSERT_EQ(writer.Wait(30s), 0) << writer.Stderr();

  const std::vector<Call> wcalls = ParseTrace(wtrace);
  const DeviceCalls sdc = CallsOn(wcalls, "/dev/sdc");
  ASSERT_FALSE(sdc.writes.empty()) << ReadWhole(wtrace).substr(0, 4000);
  ASSERT_FALSE(sdc.syncs.empty());

  // Every chunk line of the journal: after a flush that covers the chunk.
  int jfd = -1, lines = 0;
  static const std::regex chunk_re(R"rx(^\d+, "chunk\\tsdb\\t(\d+)\\t(\d+)\\t)rx");
  for (const Call& c : ParseTrace(strace_sync)) {
    if (c.name == "openat" && c.args.find("\"" + journal + "\"") != std::string::npos) {
      jfd = static_cast<int>(c.result);
    }
    std::smatch m;
    if (c.name != "write" || FirstArgFd(c) != jfd || !std::regex_search(c.args, m, chunk_re)) {
      continue;
    }
    ++lines;
    const int64_t off = std::stoll(m[1]), len = std::stoll(m[2]);
    const double written = LastWriteEnd(sdc, off, len, c.start);
    ASSERT_GT(written, 0) << "chunk at " << off << " journaled before any write of it";
    EXPECT_TRUE(SyncBetween(sdc, written, c.start))
        << "chunk at " << off << " journaled with no flush of /dev/sdc after its last write";
  }
  EXPECT_EQ(lines, 8);

  // The durable write: its bytes, then the flush, then the first bytes on its
  // connection (the answer; nothing else was in flight there).
  const Call* last_write = nullptr;
  for (const Call& w : sdc.writes) {
    if (CountAndPosition(w).second == 4096) last_write = &w;
  }
  ASSERT_NE(last_write, nullptr);
  // Its connection: the last one accepted before the write.
  int conn = -1;
  for (const Call& c : wcalls) {
    if ((c.name == "accept" || c.name == "accept4") && c.result >= 0 && c.end < last_write->start) {
      conn = static_cast<int>(c.result);
    }
  }
  ASSERT_GE(conn, 0);
  std::optional<double> answer;
  for (const Call& c : wcalls) {
    const bool socket_write =
        (c.name == "write" || c.name == "writev" || c.name == "sendmsg" || c.name == "sendto") &&
        FirstArgFd(c) == conn && c.start > last_write->end;
    if (socket_write && (!answer || c.start < *answer)) answer = c.start;
  }
  ASSERT_TRUE(answer.has_value());
  EXPECT_TRUE(SyncBetween(sdc, last_write->end, *answer))
      << "the durable write was answered before a flush of /dev/sdc";
  EXPECT_EQ(ReadWhole("/dev/sdc").substr(4096, data.size()), data);
}

// A flush the device fails (every fdatasync of the writer made to fail with
// EIO) is answered 500 with the device's error, and the process log says so.
TEST(Durability, AFailedFlushIsAnsweredAndLogged) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  const int wport = FreePort();
  Child writer("/usr/bin/env",
               Traced({"-f", "-qq", "-e", "trace=fdatasync", "-e", "inject=fdatasync:error=EIO",
                       "-o", "/dev/null"},
                      {BinPath("vantor-writer"), "run", "-listen-port", std::to_string(wport),
                       "-cert", certs / "srv-cert.pem", "-key", certs / "srv-key.pem", "-ca-cert",
                       certs / "ca-cert.pem"}));
  ASSERT_TRUE(WaitListening(wport, 30s)) << writer.Stderr();
  {
    Client c(certs, wport, Proto::kH1);
    const std::string tok = "X-Client-Token: f";
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {tok}).status, 200);
    ASSERT_EQ(c.Post("/api/v1/dev/sdc", {tok, "X-Write-Offset: 0"}, Random(4096, 9)).status, 200);
    Response r = c.Post("/api/v1/dev/sdc/flush", {tok}, "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "server encountered an error: sync /dev/sdc: input/output error");
    (void)c.Get("/api/v1/dev/sdc/release", {tok});  // fails with the kept error, and closes
  }
  const std::vector<std::string> log = writer.LogMessages();
  const std::string prefix = "flush of \"sdc\" from 127.0.0.1:";
  const std::string cause = " failed (500): \"sync /dev/sdc: input/output error\"";
  size_t found = 0;
  for (const std::string& l : log) {
    if (l.rfind(prefix, 0) == 0 && l.size() > cause.size() &&
        l.substr(l.size() - cause.size()) == cause) {
      ++found;
    }
  }
  EXPECT_EQ(found, 1u) << writer.Stderr();
  const std::string kids = ReadWhole("/proc/" + std::to_string(writer.pid()) + "/task/" +
                                     std::to_string(writer.pid()) + "/children");
  ASSERT_FALSE(kids.empty());
  ASSERT_EQ(kill(std::stoi(kids), SIGTERM), 0);
  EXPECT_EQ(writer.Wait(30s), 0) << writer.Stderr();
}

}  // namespace
}  // namespace e2e
