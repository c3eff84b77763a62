// The shared test material, and what it stands for: generated sets whose
// CAs share one name are still told apart by the services' TLS context.
#include "tests/testcerts/testcerts.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/tls/tls.h"

namespace {

// Handshakes a client holding cert/key with a server of cfg over a socket
// pair; returns "" when the server accepted it, else the server's text.
std::string ServerVerdict(const platform::tls::ServerConfig& cfg, const std::string& cert,
                          const std::string& key) {
  // Without this, writing to a peer that has already shut down its end would kill the test
  // process.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string verdict;
  // Each side's handshake blocks until the other answers, so the server needs its own thread.
  std::thread server([&] {
    SSL* ssl = SSL_new(cfg.ctx.get());
    SSL_set_fd(ssl, fds[0]);
    int r = SSL_accept(ssl);
    if (r != 1) {
      // Must come before ERR_get_error: SSL_get_error inspects the same per-thread error queue,
      // and ERR_get_error removes an entry from it.
      int e = SSL_get_error(ssl, r);
      verdict = platform::tls::HandshakeErrorText(ssl, e, ERR_get_error());
    } else {
      SSL_write(ssl, "x", 1);
    }
    ERR_clear_error();
    SSL_free(ssl);
    // Wakes a client still waiting in a read. The descriptors are closed only after the join, when
    // neither side uses them.
    shutdown(fds[0], SHUT_RDWR);
  });
  // A client context does not verify its peer by default, so only the server's judgement decides
  // the outcome.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  EXPECT_EQ(SSL_CTX_use_certificate_file(cctx, cert.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(cctx, key.c_str(), SSL_FILETYPE_PEM), 1);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fds[1]);
  if (SSL_connect(ssl) == 1) {
    char c;
    // In TLS 1.3 the client can finish its handshake before the server has checked the client
    // certificate. Reading waits for the server's byte or its refusal, so the client does not hang
    // up too early.
    SSL_read(ssl, &c, 1);
  }
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(cctx);
  shutdown(fds[1], SHUT_RDWR);
  // verdict is written by the server thread and may be read only after this join.
  server.join();
  close(fds[0]);
  close(fds[1]);
  return verdict;
}

TEST(TestCertsTest, FilesExistAndSetsDiffer) {
  const testcerts::Certs& c = testcerts::Get();
  EXPECT_EQ(&c, &testcerts::Get());  // generated once
  for (const testcerts::Set* s : {&c.main, &c.other}) {
    for (const std::string* f :
         {&s->ca_key, &s->ca_cert, &s->srv_key, &s->srv_cert, &s->client_key, &s->client_cert}) {
      EXPECT_GT(std::filesystem::file_size(*f), 0u) << *f;
    }
  }
  EXPECT_GT(std::filesystem::file_size(c.both_ca_cert), std::filesystem::file_size(c.main.ca_cert));
}

TEST(TestCertsTest, ClientsOfSameNamedCAsAreToldApartByKey) {
  const testcerts::Certs& c = testcerts::Get();
  // The issuer's name matches a trusted CA, but the signature does not fit that CA's key, which is
  // why the text names a candidate.
  const std::string unknown =
      "tls: failed to verify certificate: x509: certificate signed by unknown authority "
      "(possibly because of \"crypto/rsa: verification error\" while trying to verify "
      "candidate authority certificate \"Root CA\")";
  struct Case {
    const char* name;
    std::string ca_file;
    const testcerts::Set* client;
    std::string want;
  };
  const Case cases[] = {
      {"own CA", c.main.ca_cert, &c.main, ""},
      {"other set's client", c.main.ca_cert, &c.other, unknown},
      {"both CAs, main client", c.both_ca_cert, &c.main, ""},
      {"both CAs, other client", c.both_ca_cert, &c.other, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The server's own certificate is main's in every row; only the trusted CA file and the client
    // change.
    auto cfg = platform::tls::NewServerConfig(k.ca_file, c.main.srv_cert, c.main.srv_key, "none");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(ServerVerdict(*cfg, k.client->client_cert, k.client->client_key), k.want);
  }
}

}  // namespace
