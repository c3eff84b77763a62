// The certificate sub-commands of both programs, end to end: the files they
// write serve real mutual TLS (libcurl as the client, the services' own TLS
// context as the server), and their failures end the program with the
// fatal line and no files left behind.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls/tls.h"
#include "tests/e2e/e2e.h"

namespace {

using e2e::RunProgram;

const char* const kFiles[] = {"ca-key.pem",   "ca-cert.pem",    "srv-key.pem",
                              "srv-cert.pem", "client-key.pem", "client-cert.pem"};

// One program's certificate sub-command.
struct Generator {
  const char* program;
  const char* subcommand;
};
const Generator kGenerators[] = {{"replicator", "gen-certs"},
                                 {"vantor-writer", "generate-certificates"}};

bool Built(const Generator& g) { return access(e2e::BinPath(g.program).c_str(), X_OK) == 0; }

// The message of the single fatal line a failed run writes.
std::string FatalMessage(const e2e::ProgramResult& r) {
  std::vector<std::string> lines = e2e::Lines(r.err);
  if (lines.size() != 1) return "unexpected standard error: " + r.err;
  std::string msg;
  if (!e2e::LogMessage(lines[0], &msg)) return "no log prefix: " + lines[0];
  return msg;
}

// A one-shot HTTPS responder on 127.0.0.1 using the services' TLS context:
// each connection gets "HTTP/1.1 200 OK" with the client certificate's
// common name as body, or is closed after a failed handshake, whose text
// is kept.
class TinyServer {
 public:
  explicit TinyServer(const platform::tls::ServerConfig& cfg) : cfg_(cfg) {
    signal(SIGPIPE, SIG_IGN);  // a client that leaves first fails a write, not the process
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1: " << std::strerror(errno);
    }
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TinyServer() { close(fd_); }
  int port() const { return port_; }

  // Serves one connection in a thread; Join() waits for it.
  void ServeOne() {
    thread_ = std::thread([this] {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      SSL* ssl = SSL_new(cfg_.ctx.get());
      SSL_set_fd(ssl, c);
      ERR_clear_error();
      int r = SSL_accept(ssl);
      if (r == 1) {
        std::string req;
        char buf[1024];
        while (req.find("\r\n\r\n") == std::string::npos) {
          int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, n);
        }
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(SSL_get0_peer_certificate(ssl)),
                                  NID_commonName, cn, sizeof cn);
        std::string body = cn;
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
        SSL_write(ssl, resp.data(), static_cast<int>(resp.size()));
        SSL_shutdown(ssl);
      } else {
        int e = SSL_get_error(ssl, r);
        handshake_error_ = platform::tls::HandshakeErrorText(ssl, e, ERR_get_error());
        ERR_clear_error();
      }
      SSL_free(ssl);
      close(c);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const std::string& handshake_error() const { return handshake_error_; }

 private:
  const platform::tls::ServerConfig& cfg_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string handshake_error_;
};

size_t Collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct CurlResult {
  CURLcode code;
  std::string body;
};

// GET url with libcurl, verifying the server (peer and host) against
// ca_cert, with the client key pair when given.
CurlResult Get(const std::string& url, const std::string& ca_cert, const std::string& cert,
               const std::string& key) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CAINFO, ca_cert.c_str());
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  if (!cert.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
    curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURLcode code = curl_easy_perform(h);
  curl_easy_cleanup(h);
  return {code, body};
}

class GenCertsTest : public ::testing::TestWithParam<Generator> {
 protected:
  void SetUp() override {
    if (!Built(GetParam())) GTEST_SKIP() << GetParam().program << " is not built";
  }
  e2e::ProgramResult Gen(const std::vector<std::string>& flags) {
    std::vector<std::string> args{GetParam().subcommand};
    args.insert(args.end(), flags.begin(), flags.end());
    return RunProgram(e2e::BinPath(GetParam().program), args);
  }
};

TEST_P(GenCertsTest, WrittenFilesServeMutualTLSToARealClient) {
  e2e::TempDir dir;
  auto r = Gen({"-output-dir", dir.path(), "-certificate-hosts", "127.0.0.1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  for (const char* f : kFiles) {
    struct stat st;
    ASSERT_EQ(stat((dir / f).c_str(), &st), 0) << f;
    if (std::string(f).find("-key") != std::string::npos) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }

  auto cfg = platform::tls::NewServerConfig(dir / "ca-cert.pem", dir / "srv-cert.pem",
                                            dir / "srv-key.pem", "no CA");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  TinyServer server(*cfg);
  const std::string port = std::to_string(server.port());

  // The server certificate names localhost and the extra address.
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    server.ServeOne();
    CurlResult got = Get("https://" + host + ":" + port + "/", dir / "ca-cert.pem",
                         dir / "client-cert.pem", dir / "client-key.pem");
    server.Join();
    EXPECT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code) << server.handshake_error();
    EXPECT_EQ(got.body, "replicator_client");
  }

  // Without the client certificate the handshake fails.
  server.ServeOne();
  CurlResult got = Get("https://localhost:" + port + "/", dir / "ca-cert.pem", "", "");
  server.Join();
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_EQ(server.handshake_error(), "tls: client didn't provide a certificate");
}

TEST_P(GenCertsTest, FailuresAreFatalAndLeaveNoFiles) {
  e2e::TempDir dir;
  std::ofstream(dir / "afile") << "not a directory";
  const std::string key = dir / "afile/ca-key.pem";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string message;
  };
  const Case cases[] = {
      {"no output-dir", {}, "error generating certificates: \"output-dir is required\""},
      {"missing output-dir",
       {"-output-dir", dir / "nope"},
       "error generating certificates: \"folder " + (dir / "nope") + " does not exist\""},
      {"output-dir is a file",
       {"-output-dir", dir / "afile"},
       "error generating certificates: \"failed to open " + key + " for writing: \\\"open " + key +
           ": not a directory\\\"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Gen(c.flags);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(FatalMessage(r), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nope"));
}

// A failure after some files were written removes all six, also those of
// an earlier run in the same directory.
TEST_P(GenCertsTest, FailurePartWayRemovesAnEarlierRunsFiles) {
  e2e::TempDir dir;
  ASSERT_EQ(Gen({"-output-dir", dir.path()}).status, 0);
  auto r = Gen({"-output-dir", dir.path(), "-certificate-hosts", "good.example,caf\xc3\xa9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(
      FatalMessage(r),
      "error generating certificates: \"Failed to create certificate: x509: \\\"caf\xc3\xa9\\\" "
      "cannot be encoded as an IA5String\"");
  for (const char* f : kFiles) EXPECT_FALSE(std::filesystem::exists(dir / f)) << f;
}

INSTANTIATE_TEST_SUITE_P(Programs, GenCertsTest, ::testing::ValuesIn(kGenerators),
                         [](const auto& info) {
                           std::string n = info.param.program;
                           for (char& c : n) {
                             if (c == '-') c = '_';
                           }
                           return n;
                         });

}  // namespace
