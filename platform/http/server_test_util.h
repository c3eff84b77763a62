// A fixture for server tests: a real server on every local address (port 0)
// with the test certificates, handlers chosen by path, and clients for both
// protocols.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/sync/event.h"
#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"

namespace platform::http::servertest {

using testing::ClientOptions;
using testing::Proto;
using testing::Response;

// The server side of mutual TLS as the services configure it.
inline tls::ServerConfig TestTlsConfig(const testcerts::Set& s) {
  auto cfg =
      tls::NewServerConfig(s.ca_cert, s.srv_cert, s.srv_key, "failed to parse root certificate");
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return cfg.ok() ? cfg.value() : tls::ServerConfig{};
}

inline ClientOptions ClientFor(Proto p, const testcerts::Set& s) {
  ClientOptions o;
  o.proto = p;
  o.ca_file = s.ca_cert;
  o.cert_file = s.client_cert;
  o.key_file = s.client_key;
  return o;
}

class ServerFixture {
 public:
  // Handlers by exact path; anything else is a 404.
  void Handle(const std::string& path, Handler h) {
    std::lock_guard lk(mu_);
    routes_[path] = std::move(h);
  }

  void StartServer(ServerOptions opts = {}) {
    const auto& certs = testcerts::Get();
    server_ = std::make_unique<Server>(
        ":0",
        [this](ResponseWriter& w, Request& r) {
          Handler h;
          {
            std::lock_guard lk(mu_);
            auto it = routes_.find(r.path);
            if (it != routes_.end()) h = it->second;
          }
          if (h) {
            h(w, r);
          } else {
            NotFound(w, r);
          }
        },
        TestTlsConfig(certs.main), opts);
    platform::Error err = server_->Listen();
    ASSERT_FALSE(err) << err.message();
    port_ = server_->Port();
    serve_thread_ = std::thread([this] { serve_err_ = server_->Serve(); });
  }

  void StopServer() {
    if (!server_) return;
    platform::Error e =
        server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_FALSE(e) << e.message();
    if (serve_thread_.joinable()) serve_thread_.join();
    EXPECT_TRUE(Server::IsServerClosed(serve_err_)) << serve_err_.message();
    server_.reset();
  }

  // Destroys the server without waiting: connections close at once.
  void Kill() {
    server_.reset();
    if (serve_thread_.joinable()) serve_thread_.join();
  }

  int port() const { return port_; }
  Server& server() { return *server_; }
  std::string Url(std::string_view path, bool v6 = false) const {
    return testing::Url(port_, path, v6);
  }

 protected:
  std::mutex mu_;
  std::map<std::string, Handler> routes_;
  std::unique_ptr<Server> server_;
  std::thread serve_thread_;
  platform::Error serve_err_;
  int port_ = 0;
};

// Parameterised over the protocol: every behaviour on HTTP/1.1 and HTTP/2.
class ProtoTest : public ::testing::TestWithParam<Proto>, public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override { StopServer(); }
  ClientOptions Client() const { return ClientFor(GetParam(), testcerts::Get().main); }
  bool h2() const { return GetParam() == Proto::kHttp2; }
};

inline std::string ProtoParamName(const ::testing::TestParamInfo<Proto>& info) {
  return testing::ProtoName(info.param);
}

#define INSTANTIATE_BOTH_PROTOCOLS(suite)                                               \
  INSTANTIATE_TEST_SUITE_P(Both, suite,                                                 \
                           ::testing::Values(::platform::http::testing::Proto::kHttp1,  \
                                             ::platform::http::testing::Proto::kHttp2), \
                           ::platform::http::servertest::ProtoParamName)

// A bare TLS client with the test client certificate, for what libcurl
// will not send (oversized heads, hand-made requests).
class RawTls {
 public:
  RawTls(int port, const testcerts::Set& s) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(ctx_, s.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, s.client_key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // Writes all of data; false when the server stopped taking it.
  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n =
          SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Closes the socket at once, without a TLS close (bytes not read are
  // dropped and the server gets a reset).
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Reads until what was read holds marker (or the server closes); all of
  // it, which later reads do not return again.
  std::string ReadUntil(std::string_view marker) {
    std::string out;
    char buf[16384];
    while (out.find(marker) == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until the server closes (or an error).
  std::string ReadToClose() {
    std::string out;
    char buf[16384];
    for (;;) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

// Reads a request body to its end; the error of a failed read, if any.
inline platform::Error ReadAll(Body& b, std::string& out, size_t piece = 64 * 1024) {
  std::string buf(piece, '\0');
  for (;;) {
    ReadResult r = b.Read(buf.data(), buf.size());
    out.append(buf.data(), r.n);
    if (r.err) return r.err;
    if (r.eof) return {};
  }
}

// n bytes that repeat nowhere (xorshift), a different run for each seed.
inline std::string Payload(size_t n, uint64_t seed = 0) {
  std::string s(n, '\0');
  uint64_t x = 88172645463325252ull + seed;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A command's output (what the shell's redirections send to its standard
// output) and its exit status as pclose gives it.
struct CommandResult {
  int status = -1;
  std::string out;
};
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = pclose(p);
  return r;
}

// The times what appears in text.
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
  return n;
}

// Standard error into a file while the object lives, readable meanwhile
// (the server logs from its own threads, after the event that causes it).
class StderrFile {
 public:
  StderrFile() : file_(tmpfile()), saved_(dup(2)) {
    fflush(stderr);
    dup2(fileno(file_), 2);
  }
  ~StderrFile() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    fclose(file_);
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    ssize_t n;
    for (off_t off = 0; (n = pread(fileno(file_), buf, sizeof buf, off)) > 0; off += n) {
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Waits until what appears count times.
  bool WaitFor(const std::string& what, size_t count, std::chrono::milliseconds timeout) const {
    for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
      if (Count(Text(), what) >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  FILE* file_;
  int saved_;
};

}  // namespace platform::http::servertest
