// The services as an operator runs them, inside the disk lab: allow-lists
// that leave every other disk unlisted, unreadable and unwritable; log
// lines that say who did what; readiness told to a service manager.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/services.h"

namespace {

using e2e::Certs;
using e2e::Child;
using e2e::Client;
using e2e::Proto;
using e2e::Response;
using e2e::Tok;

DISKLAB_GUARD_ALL_TESTS();

// One service on a free port with the certificates and extra flags.
class Service {
 public:
  Service(const std::string& program, const Certs& certs, const std::vector<std::string>& extra)
      : port_(e2e::FreePort()), child_(e2e::BinPath(program), e2e::RunArgs(certs, port_, extra)) {}
  bool Ready() { return e2e::WaitListening(port_); }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  int port_;
  Child child_;
};

TEST(AllowListTest, ReplicatorListsAndServesOnlyTheNamedDisks) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  // sdd1 is a partition: naming it exports nothing more.
  Service rep("replicator", certs, {"-disks", "sdb,sdd1"});
  ASSERT_TRUE(rep.Ready()) << rep.child().Stderr();
  for (Proto p : {Proto::kH1, Proto::kH2}) {
    SCOPED_TRACE(e2e::ProtoName(p));
    Client c(certs, rep.port(), p);
    Response list = c.Get("/api/v1/dev?brief=true");
    ASSERT_EQ(list.status, 200);
    EXPECT_NE(list.body.find("\"device-name\": \"sdb\""), std::string::npos) << list.body;
    for (const char* other : {"sdc", "sdd", "sdd1"}) {
      EXPECT_EQ(list.body.find(std::string("\"device-name\": \"") + other + "\""),
                std::string::npos)
          << list.body;
    }
    struct {
      std::string path;
      long status;
    } cases[] = {
        {"/api/v1/dev/sdb?brief=true", 200},
        {"/device/sdb", 206},
        {"/api/v1/dev/sdc", 404},
        {"/api/v1/dev/sdc/chunks", 404},
        {"/device/sdc", 404},
        {"/device/sdd", 404},
        {"/device/sdd1", 404},
    };
    for (const auto& k : cases) {
      Response r = c.Get(k.path, {"Range: bytes=0-15"});
      EXPECT_EQ(r.status, k.status) << k.path;
      if (k.status == 404) {
        EXPECT_EQ(r.body, "resource not found") << k.path;
      }
    }
  }
}

// Disks that appear while the replicator runs: only a listed one is added.
TEST(AllowListTest, ReplicatorWatcherAddsOnlyTheNamedDisks) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service rep("replicator", certs, {"-disks", "sdc,sdy", "-watch-devices"});
  ASSERT_TRUE(rep.Ready()) << rep.child().Stderr();
  Client c(certs, rep.port(), Proto::kH2);
  auto listed = [&](const std::string& name) {
    Response r = c.Get("/api/v1/dev?brief=true");
    return r.body.find("\"device-name\": \"" + name + "\"") != std::string::npos;
  };
  EXPECT_TRUE(listed("sdc"));
  EXPECT_FALSE(listed("sdb"));
  // sdx is added first: once sdy shows, the watcher has passed over sdx.
  ASSERT_EQ(disklab::Run({"add", "sdx:1M"}), 0);
  ASSERT_EQ(disklab::Run({"add", "sdy:1M"}), 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!listed("sdy") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(listed("sdy")) << rep.child().Stderr();
  EXPECT_FALSE(listed("sdx")) << rep.child().Stderr();
  EXPECT_EQ(c.Get("/device/sdx", {"Range: bytes=0-15"}).status, 404);
  (void)disklab::Run({"remove", "sdx"});
  (void)disklab::Run({"remove", "sdy"});
}

TEST(AllowListTest, WriterRefusesOtherDisksAndWritesNothingToThem) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  const std::string before_sdb = e2e::DeviceBytes("/dev/sdb", 4096);
  const std::string before_sdd1 = e2e::DeviceBytes("/dev/sdd1", 4096);
  Service writer("vantor-writer", certs, {"-allow-disks", "sdc"});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  const std::string data(4096, 'w');
  for (Proto p : {Proto::kH1, Proto::kH2}) {
    SCOPED_TRACE(e2e::ProtoName(p));
    Client c(certs, writer.port(), p);
    for (const char* refused : {"sdb", "sdd", "sdd1"}) {
      const std::string dev = std::string("/api/v1/dev/") + refused;
      for (const std::string& path : {dev + "/acquire", dev + "/release"}) {
        Response r = c.Get(path, {Tok("t1")});
        EXPECT_EQ(r.status, 403) << path;
        EXPECT_EQ(r.body, "disk not allowed") << path;
      }
      Response w = c.Post(dev, {Tok("t1"), "X-Write-Offset: 0"}, data);
      e2e::ExpectResponse(p, writer.child(), w, 403, "disk not allowed", dev);
    }
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("t1")}).status, 200);
    Response w = c.Post("/api/v1/dev/sdc", {Tok("t1"), "X-Write-Offset: 512"}, data);
    EXPECT_EQ(w.status, 200) << w.body;
    ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("t1")}).status, 200);
    EXPECT_EQ(e2e::DeviceBytes("/dev/sdc", data.size(), 512), data);
  }
  EXPECT_EQ(e2e::DeviceBytes("/dev/sdb", 4096), before_sdb);
  EXPECT_EQ(e2e::DeviceBytes("/dev/sdd1", 4096), before_sdd1);
}

// The process log says who acquired and released a disk (by the token's
// first 8 characters, never the whole token) and why a request failed on
// the server's side.
TEST(WriterLogTest, AcquireReleaseAndServerFailuresAreLogged) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service writer("vantor-writer", certs, {});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  const std::string token = "0123456789abcdef-secret";
  Client c(certs, writer.port(), Proto::kH1);
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok(token)}).status, 200);
  // One byte past the end of the 4 MiB disk: the device refuses it.
  Response w = c.Post("/api/v1/dev/sdc", {Tok(token), "X-Write-Offset: 4194304"}, "x");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "server encountered an error: write /dev/sdc: no space left on device");
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok(token)}).status, 200);
  std::vector<std::string> log = writer.child().LogMessages();
  ASSERT_EQ(log.size(), 3u) << writer.child().Stderr();
  EXPECT_EQ(log[0], "acquired sdc (4194304 bytes) for token \"01234567\"");
  EXPECT_EQ(log[1].rfind("write to \"sdc\" at offset 4194304 from 127.0.0.1:", 0), 0u) << log[1];
  const std::string cause = " failed (500): \"write /dev/sdc: no space left on device\"";
  ASSERT_GT(log[1].size(), cause.size());
  EXPECT_EQ(log[1].substr(log[1].size() - cause.size()), cause) << log[1];
  EXPECT_EQ(log[2], "released sdc for token \"01234567\"");
  EXPECT_EQ(writer.child().Stderr().find("89abcdef"), std::string::npos);
}

// A datagram socket of the test's own in the abstract namespace, named as
// a service manager names it in NOTIFY_SOCKET ("@...").
class NotifyReceiver {
 public:
  NotifyReceiver() : name_("@vantor-notify-" + std::to_string(::getpid())) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path + 1, name_.data() + 1, name_.size() - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a),
                    static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size())) == 0;
  }
  ~NotifyReceiver() { ::close(fd_); }
  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }
  // The next datagram within the timeout, or "" when none came.
  std::string Next(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return "";
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

// Connects to 127.0.0.1:port once; true when something accepts.
bool AcceptsNow(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Each service says READY=1 once it listens; the writer says STOPPING=1
// when its orderly stop begins. (The replicator has no orderly stop.)
TEST(ReadinessTest, ServicesNotifyTheManagerOnceListening) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  NotifyReceiver manager;
  ASSERT_TRUE(manager.bound());
  ::setenv("NOTIFY_SOCKET", manager.name().c_str(), 1);
  Service rep("replicator", certs, {});
  Service writer("vantor-writer", certs, {});
  ::unsetenv("NOTIFY_SOCKET");
  // The order of the two is theirs; each is listening when it says so.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(manager.Next(30000), "READY=1") << rep.child().Stderr() << writer.child().Stderr();
  }
  EXPECT_TRUE(AcceptsNow(rep.port()));
  EXPECT_TRUE(AcceptsNow(writer.port()));
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(manager.Next(30000), "STOPPING=1");
  EXPECT_EQ(writer.child().Wait(std::chrono::seconds(20)), 0) << writer.child().Stderr();
  EXPECT_EQ(manager.Next(0), "") << "nothing more";
}

// Without NOTIFY_SOCKET nothing is sent, and the services run as before.
TEST(ReadinessTest, NothingIsSentWithoutTheVariable) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  NotifyReceiver manager;
  ASSERT_TRUE(manager.bound());
  ::unsetenv("NOTIFY_SOCKET");
  Service writer("vantor-writer", certs, {});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(writer.child().Wait(std::chrono::seconds(20)), 0) << writer.child().Stderr();
  EXPECT_EQ(manager.Next(0), "");
}

// ---------------------------------------------------------------------------
// Metrics, read by a parser of the text exposition format (0.0.4): every
// sample belongs to a family whose TYPE came first, label values are quoted
// and escaped, histogram buckets are cumulative and end with +Inf equal to
// the count. Values are looked up by name and labels.
class Scrape {
 public:
  explicit Scrape(const std::string& text) { parse(text); }
  const std::string& error() const { return error_; }
  // The value of the series, or -1 when it is absent.
  double Get(const std::string& name, const std::map<std::string, std::string>& labels = {}) const {
    auto it = samples_.find({name, labels});
    return it == samples_.end() ? -1 : it->second;
  }
  const std::string& Type(const std::string& family) const {
    static const std::string none;
    auto it = types_.find(family);
    return it == types_.end() ? none : it->second;
  }

 private:
  using Key = std::pair<std::string, std::map<std::string, std::string>>;
  void fail(const std::string& why, const std::string& line) {
    if (error_.empty()) error_ = why + ": " + line;
  }
  static bool nameChar(char c, bool first) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
           (!first && std::isdigit(static_cast<unsigned char>(c)));
  }
  // The family a sample name belongs to (histograms: without the suffix).
  std::string familyOf(const std::string& name) const {
    if (types_.count(name)) return name;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string sfx = suffix;
      if (name.size() > sfx.size() &&
          name.compare(name.size() - sfx.size(), sfx.size(), sfx) == 0) {
        std::string base = name.substr(0, name.size() - sfx.size());
        if (Type(base) == "histogram") return base;
      }
    }
    return "";
  }
  void parse(const std::string& text) {
    if (text.empty() || text.back() != '\n') fail("text does not end with a line end", text);
    std::map<Key, std::vector<std::pair<double, double>>> buckets;  // le -> count
    for (const std::string& line : e2e::Lines(text)) {
      if (line.empty()) continue;
      if (line[0] == '#') {
        std::istringstream in(line);
        std::string hash, kind, name, rest;
        in >> hash >> kind >> name;
        if (kind == "TYPE") {
          in >> rest;
          if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" &&
              rest != "untyped") {
            fail("unknown type", line);
          }
          if (types_.count(name)) fail("second TYPE line", line);
          types_[name] = rest;
        }
        continue;
      }
      size_t i = 0;
      while (i < line.size() && nameChar(line[i], i == 0)) ++i;
      if (i == 0) return fail("no metric name", line);
      Key key{line.substr(0, i), {}};
      if (i < line.size() && line[i] == '{') {
        ++i;
        while (i < line.size() && line[i] != '}') {
          size_t start = i;
          while (i < line.size() && nameChar(line[i], i == start)) ++i;
          std::string label = line.substr(start, i - start);
          if (label.empty() || i + 1 >= line.size() || line[i] != '=' || line[i + 1] != '"') {
            return fail("bad label", line);
          }
          i += 2;
          std::string value;
          for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') {
              if (++i == line.size()) return fail("bad escape", line);
              char c = line[i];
              if (c == 'n') {
                value += '\n';
              } else if (c == '\\' || c == '"') {
                value += c;
              } else {
                return fail("bad escape", line);
              }
            } else {
              value += line[i];
            }
          }
          if (i == line.size()) return fail("unterminated label value", line);
          ++i;
          if (!key.second.emplace(label, value).second) return fail("label twice", line);
          if (i < line.size() && line[i] == ',') ++i;
        }
        if (i == line.size()) return fail("unterminated labels", line);
        ++i;
      }
      if (i >= line.size() || line[i] != ' ') return fail("no blank before the value", line);
      const std::string value = line.substr(i + 1);
      double v = 0;
      if (value == "+Inf") {
        v = HUGE_VAL;
      } else {
        char* end = nullptr;
        v = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0') return fail("bad value", line);
      }
      const std::string family = familyOf(key.first);
      if (family.empty()) return fail("sample without a TYPE line before it", line);
      if ((Type(family) == "counter" && v < 0)) fail("negative counter", line);
      if (key.first == family + "_bucket" && Type(family) == "histogram") {
        auto labels = key.second;
        auto le = labels.find("le");
        if (le == labels.end()) return fail("bucket without le", line);
        double bound = le->second == "+Inf" ? HUGE_VAL : std::strtod(le->second.c_str(), nullptr);
        labels.erase(le);
        buckets[{family, labels}].emplace_back(bound, v);
      }
      if (!samples_.emplace(key, v).second) fail("series twice", line);
    }
    for (const auto& [k, list] : buckets) {
      for (size_t j = 1; j < list.size(); ++j) {
        if (list[j].first <= list[j - 1].first || list[j].second < list[j - 1].second) {
          fail("buckets not ascending and cumulative", k.first);
        }
      }
      if (list.empty() || list.back().first != HUGE_VAL) fail("no +Inf bucket", k.first);
      if (Get(k.first + "_count", k.second) != list.back().second) {
        fail("+Inf bucket differs from the count", k.first);
      }
    }
  }

  std::map<Key, double> samples_;
  std::map<std::string, std::string> types_;
  std::string error_;
};

Scrape GetMetrics(Client& c) {
  Response r = c.Get("/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
  Scrape s(r.body);
  EXPECT_EQ(s.error(), "") << r.body;
  return s;
}

// How much a series must have moved between two scrapes.
struct Expected {
  std::string name;
  std::map<std::string, std::string> labels;
  double delta;
};

bool Moved(const Scrape& before, const Scrape& after, const std::vector<Expected>& want) {
  for (const auto& w : want) {
    if (after.Get(w.name, w.labels) - before.Get(w.name, w.labels) != w.delta) return false;
  }
  return true;
}

void ExpectMoved(const Scrape& before, const Scrape& after, const std::vector<Expected>& want) {
  for (const auto& w : want) {
    EXPECT_EQ(after.Get(w.name, w.labels) - before.Get(w.name, w.labels), w.delta)
        << w.name << ::testing::PrintToString(w.labels);
  }
}

// A request is counted when its handler has returned, which may be just
// after the client has the whole answer: scrapes until want holds of one
// (or 30 s have passed) and returns the last.
Scrape GetMetricsOnce(Client& c, const std::function<bool(const Scrape&)>& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    Scrape s = GetMetrics(c);
    if (want(s) || std::chrono::steady_clock::now() > deadline) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The replicator's metrics follow a checksumming run to its end and count
// the raw reads, the requests, the connections and the refused handshakes.
TEST(MetricsTest, ReplicatorCountsAsTheWorkGoes) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service rep("replicator", certs, {"-disks", "sdb", "-chunk-size", "65536"});
  ASSERT_TRUE(rep.Ready()) << rep.child().Stderr();
  Client c(certs, rep.port(), Proto::kH2);
  const std::map<std::string, std::string> sdb{{"disk", "sdb"}};
  // 4 MiB in chunks of 64 KiB: 64 chunks. Done rises to the total.
  std::vector<double> done;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    Scrape s = GetMetrics(c);
    done.push_back(s.Get("vantor_replicator_checksum_chunks_done", sdb));
    if (s.Get("vantor_replicator_checksum_chunks_total", sdb) == 64 && done.back() == 64) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << rep.child().Stderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end())) << ::testing::PrintToString(done);
  Scrape before = GetMetrics(c);
  EXPECT_EQ(before.Type("vantor_http_requests_total"), "counter");
  EXPECT_EQ(before.Get("vantor_replicator_checksum_runs_total", sdb), 1);
  EXPECT_EQ(before.Get("vantor_replicator_checksum_failures_total", sdb), 0);
  EXPECT_EQ(before.Get("vantor_replicator_checksum_chunks_done", {{"disk", "sdc"}}), -1);
  EXPECT_GE(before.Get("vantor_http_open_connections"), 1);
  EXPECT_GT(before.Get("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(before.Get("process_open_fds"), 3);

  // The raw reads over HTTP/1.1, each answer checked whole: the counters must
  // match what was served.
  Client h1(certs, rep.port(), Proto::kH1);
  for (const auto& [path, range, size] :
       {std::tuple<const char*, const char*, size_t>{"/device/sdb", "Range: bytes=0-65535", 65536},
        {"/device/sdb/", "Range: bytes=65536-98303", 32768}}) {
    Response r = h1.Get(path, {range});
    ASSERT_EQ(r.code, CURLE_OK) << r.error;
    ASSERT_EQ(r.status, 206);
    ASSERT_EQ(r.body.size(), size) << path;
  }
  ASSERT_EQ(c.Get("/api/v1/dev/nope").status, 404);
  Client stranger(certs, rep.port(), Proto::kH1, /*with_cert=*/false);
  EXPECT_NE(stranger.Get("/metrics").code, CURLE_OK);
  const std::vector<Expected> want = {
      {"vantor_replicator_raw_read_bytes_total", {}, 65536 + 32768},
      {"vantor_http_requests_total", {{"route", "/device/{diskName}"}, {"code", "2xx"}}, 2},
      {"vantor_http_response_bytes_total", {{"route", "/device/{diskName}"}}, 65536 + 32768},
      {"vantor_http_requests_total", {{"route", "/api/v1/dev/{diskName}"}, {"code", "4xx"}}, 1},
  };
  // The refused handshake is counted once the server has given up on it,
  // which may be after the client has its error.
  auto refused = [&](const Scrape& s) {
    return s.Get("vantor_tls_handshake_failures_total", {}) -
           before.Get("vantor_tls_handshake_failures_total", {});
  };
  Scrape after =
      GetMetricsOnce(c, [&](const Scrape& s) { return Moved(before, s, want) && refused(s) >= 1; });
  ExpectMoved(before, after, want);
  if (::testing::Test::HasFailure()) ADD_FAILURE() << "request log:\n" << rep.child().Stdout();
  auto delta = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return after.Get(name, labels) - before.Get(name, labels);
  };
  EXPECT_GE(delta("vantor_http_requests_total", {{"route", "/metrics"}, {"code", "2xx"}}), 1);
  EXPECT_GE(refused(after), 1);
}

// The writer's metrics: bytes received equal the bytes posted, bytes
// written the decoded ones, and the acquired disks, writes, flushes and
// queue follow what clients do.
TEST(MetricsTest, WriterCountsAsTheWorkGoes) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Service writer("vantor-writer", certs, {});
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  Client c(certs, writer.port(), Proto::kH2);
  Scrape before = GetMetrics(c);
  EXPECT_EQ(before.Get("vantor_writer_acquired_disks"), 0);
  EXPECT_EQ(before.Type("vantor_writer_write_duration_seconds"), "histogram");
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/acquire", {Tok("m")}).status, 200);
  EXPECT_EQ(GetMetrics(c).Get("vantor_writer_acquired_disks"), 1);
  const std::vector<size_t> sizes = {4096, 100000, 1};
  size_t posted = 0;
  for (size_t n : sizes) {
    Response w = c.Post("/api/v1/dev/sdc", {Tok("m"), "X-Write-Offset: 0"}, std::string(n, 'm'));
    ASSERT_EQ(w.status, 200) << w.body;
    posted += n;
  }
  ASSERT_EQ(c.Post("/api/v1/dev/sdc/flush", {Tok("m")}, "").status, 200);
  const std::map<std::string, std::string> write_route{{"route", "/api/v1/dev/{diskName}"}};
  const std::vector<Expected> want = {
      {"vantor_http_request_bytes_total", write_route, static_cast<double>(posted)},
      {"vantor_writer_written_bytes_total", {}, static_cast<double>(posted)},
      {"vantor_writer_writes_total", {{"result", "ok"}}, 3},
      {"vantor_writer_write_duration_seconds_count", {}, 3},
      {"vantor_http_requests_total", {{"route", "/api/v1/dev/{diskName}"}, {"code", "2xx"}}, 3},
      {"vantor_http_requests_total",
       {{"route", "/api/v1/dev/{diskName}/flush"}, {"code", "2xx"}},
       1},
  };
  Scrape after = GetMetricsOnce(c, [&](const Scrape& s) { return Moved(before, s, want); });
  ExpectMoved(before, after, want);
  auto delta = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return after.Get(name, labels) - before.Get(name, labels);
  };
  EXPECT_GE(delta("vantor_writer_flush_duration_seconds_count", {}), 1);
  EXPECT_EQ(after.Get("vantor_writer_write_queue_depth"), 0);
  ASSERT_EQ(c.Get("/api/v1/dev/sdc/release", {Tok("m")}).status, 200);
  EXPECT_EQ(GetMetrics(c).Get("vantor_writer_acquired_disks"), 0);
}

}  // namespace
