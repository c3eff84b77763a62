// The replicator's serving end of start-up, inside the disk lab: a port that
// cannot be bound is fatal; clients refused in the TLS handshake are logged
// and do not stop the server.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/e2e.h"
#include "tests/e2e/services.h"

namespace {

using e2e::Child;
using e2e::RunProgram;
using e2e::TempDir;

DISKLAB_GUARD_ALL_TESTS();

// The six files of the replicator's own "gen-certs".
struct GenCerts {
  TempDir dir;
  GenCerts() {
    auto r = RunProgram(e2e::BinPath("replicator"), {"gen-certs", "-output-dir", dir.path()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  std::string operator/(const std::string& name) const { return dir / name; }
};

std::vector<std::string> RunArgs(const GenCerts& c, int port) {
  return {"run",  "-listen-port",    std::to_string(port), "-cert",          c / "srv-cert.pem",
          "-key", c / "srv-key.pem", "-ca-cert",           c / "ca-cert.pem"};
}

// The messages of the process log lines in text.
std::vector<std::string> Messages(const std::string& text) {
  std::vector<std::string> out;
  for (const auto& line : e2e::Lines(text)) {
    std::string m;
    if (e2e::LogMessage(line, &m)) out.push_back(m);
  }
  return out;
}

int HandshakeErrors(const std::string& err) {
  int n = 0;
  for (const auto& m : Messages(err)) {
    if (m.rfind("http: TLS handshake error from 127.0.0.1:", 0) == 0) ++n;
  }
  return n;
}

struct Reply {
  long status = 0;  // 0 when no response came
  std::string body;
};

// One GET of path over HTTPS with the given client key pair (none when
// empty).
Reply Get(const GenCerts& trust, int port, const std::string& cert, const std::string& key, bool h2,
          const std::string& path = "/nope") {
  CURL* h = curl_easy_init();
  std::string url = "https://localhost:" + std::to_string(port) + path;
  std::string resolve = "localhost:" + std::to_string(port) + ":127.0.0.1";
  curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
  Reply reply;
  curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, (trust / "ca-cert.pem").c_str());
  if (!cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
        static_cast<std::string*>(ud)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  if (curl_easy_perform(h) == CURLE_OK) {
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  }
  curl_easy_cleanup(h);
  curl_slist_free_all(res);
  return reply;
}

TEST(ReplicatorServeTest, PortThatCannotBeBoundIsFatal) {
  GenCerts certs;
  // A dual-stack listener on [::] holds the port for IPv4 and IPv6.
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin6_port);

  auto r = RunProgram(e2e::BinPath("replicator"), RunArgs(certs, port));
  close(fd);
  EXPECT_EQ(r.status, 1) << r.err;
  // Other tasks have started by then and may log too; the fatal line is
  // among the lines, whatever their order.
  const std::string want = "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  auto messages = Messages(r.err);
  EXPECT_NE(std::find(messages.begin(), messages.end(), want), messages.end()) << r.err;
}

TEST(ReplicatorServeTest, RefusedClientsAreLoggedAndServingGoesOn) {
  GenCerts certs, stranger;
  const int port = e2e::FreePort();
  Child replicator(e2e::BinPath("replicator"), RunArgs(certs, port));
  ASSERT_TRUE(e2e::WaitListening(port)) << replicator.Stderr();

  const std::string client_cert = certs / "client-cert.pem", client_key = certs / "client-key.pem";
  const struct {
    const char* name;
    std::string cert, key;
    bool accepted;
  } clients[] = {
      {"no client certificate", "", "", false},
      {"certificate of another CA", stranger / "client-cert.pem", stranger / "client-key.pem",
       false},
      {"the CA's client", client_cert, client_key, true},
  };
  for (bool h2 : {false, true}) {
    for (const auto& c : clients) {
      const int before = HandshakeErrors(replicator.Stderr());
      long status = Get(certs, port, c.cert, c.key, h2).status;
      if (c.accepted) {
        EXPECT_EQ(status, 404) << c.name << (h2 ? " h2" : " h1");
      } else {
        EXPECT_EQ(status, 0) << c.name << (h2 ? " h2" : " h1");
        // The line is written when the server gives up on the handshake.
        for (int i = 0; i < 250 && HandshakeErrors(replicator.Stderr()) == before; ++i) {
          usleep(20000);
        }
        EXPECT_GT(HandshakeErrors(replicator.Stderr()), before) << c.name;
      }
    }
  }
  EXPECT_EQ(replicator.Wait(std::chrono::milliseconds(0)), -1)
      << "the replicator stopped: " << replicator.Stderr();
}

// The lab's sdc has a mounted partition. A boolean flag takes a value only
// after "=": "-ignore-mounted-disks false" leaves it on (and ends the flags).
TEST(ReplicatorServeTest, MountedDisksAreListedOnlyWithEqualsFalse) {
  GenCerts certs;
  const struct {
    std::vector<std::string> flags;
    bool sdc_listed;
  } cases[] = {
      {{}, false},
      {{"-ignore-mounted-disks", "false"}, false},
      {{"-ignore-mounted-disks=false"}, true},
      {{"-ignore-mounted-disks=false", "-ignore-mounted-disks"}, false},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.flags);
    const int port = e2e::FreePort();
    std::vector<std::string> args = RunArgs(certs, port);
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child replicator(e2e::BinPath("replicator"), args);
    ASSERT_TRUE(e2e::WaitListening(port)) << label << replicator.Stderr();
    Reply list = Get(certs, port, certs / "client-cert.pem", certs / "client-key.pem", true,
                     "/api/v1/dev?brief=1");
    ASSERT_EQ(list.status, 200) << label;
    EXPECT_NE(list.body.find("\"device-name\": \"sdb\""), std::string::npos) << label;
    EXPECT_EQ(list.body.find("\"device-name\": \"sdc\"") != std::string::npos, c.sdc_listed)
        << label << list.body;
  }
}

}  // namespace
