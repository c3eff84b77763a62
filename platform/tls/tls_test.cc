#include "platform/tls/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::tls {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate and its key, made directly with OpenSSL (P-256 keys: fast
// even under sanitizers). No key identifiers, so same-named CAs are told
// apart by their keys alone.
struct Cert {
  X509Ptr x;
  PkeyPtr key;
  std::string pem;      // the certificate
  std::string key_pem;  // the key (PKCS #8)
};

struct Spec {
  std::string cn;
  std::string org = "Quorvex";
  bool ca = false;
  std::string eku = "";     // "clientAuth", "serverAuth", "anyExtendedKeyUsage", "" for none
  long not_before = -3600;  // seconds from now
  long not_after = 30L * 24 * 3600;  // seconds from now
};

std::string CertPem(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, n);
  BIO_free(b);
  return s;
}

std::string KeyPem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, n);
  BIO_free(b);
  return s;
}

void AddExt(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert Make(const Spec& s, const Cert* issuer) {
  Cert c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.x.reset(X509_new());
  X509* x = c.x.get();
  X509_set_version(x, X509_VERSION_3);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(s.org.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(s.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->x.get()) : name);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, s.not_before, nullptr);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, s.not_after, nullptr);
  X509_set_pubkey(x, c.key.get());
  X509* parent = issuer ? issuer->x.get() : x;
  AddExt(x, parent, NID_basic_constraints, s.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExt(x, parent, NID_key_usage,
         s.ca ? "critical,keyCertSign" : "critical,digitalSignature,keyEncipherment");
  if (!s.eku.empty()) AddExt(x, parent, NID_ext_key_usage, s.eku);
  if (!s.ca && s.eku.find("serverAuth") != std::string::npos) {
    AddExt(x, parent, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  X509_sign(x, issuer ? issuer->key.get() : c.key.get(), EVP_sha256());
  c.pem = CertPem(x);
  c.key_pem = KeyPem(c.key.get());
  return c;
}

// A scratch directory removed when the fixture goes.
class TempDir {
 public:
  TempDir() {
    std::string t = std::filesystem::temp_directory_path() / "tls_test-XXXXXX";
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The certificate world of these tests: two CAs of the same name in one
// pool file, an unrelated CA, and a third same-named CA outside the pool.
class World {
 public:
  World()
      : ca_a(Make({.cn = "Root CA", .ca = true, .eku = "clientAuth,serverAuth"}, nullptr)),
        ca_b(Make({.cn = "Root CA", .ca = true, .eku = "clientAuth,serverAuth"}, nullptr)),
        ca_same_name_outside(Make({.cn = "Root CA", .ca = true}, nullptr)),
        ca_other(Make({.cn = "Other CA", .org = "Elsewhere", .ca = true}, nullptr)),
        ca_server_only(Make({.cn = "Server CA", .ca = true, .eku = "serverAuth"}, nullptr)),
        server(Make({.cn = "replicator", .eku = "serverAuth"}, &ca_a)),
        client_a(Make({.cn = "client a", .eku = "clientAuth"}, &ca_a)),
        client_b(Make({.cn = "client b", .eku = "clientAuth"}, &ca_b)),
        client_same_name_outside(
            Make({.cn = "client c", .eku = "clientAuth"}, &ca_same_name_outside)),
        client_other(Make({.cn = "client o", .eku = "clientAuth"}, &ca_other)),
        client_no_eku(Make({.cn = "no eku"}, &ca_a)),
        client_any_eku(Make({.cn = "any eku", .eku = "anyExtendedKeyUsage"}, &ca_a)),
        client_expired(Make({.cn = "expired",
                             .eku = "clientAuth",
                             .not_before = -10L * 24 * 3600,
                             .not_after = -24L * 3600},
                            &ca_a)),
        client_future(Make({.cn = "future",
                            .eku = "clientAuth",
                            .not_before = 24L * 3600,
                            .not_after = 10L * 24 * 3600},
                           &ca_a)),
        client_under_server_ca(
            Make({.cn = "under server ca", .eku = "clientAuth"}, &ca_server_only)) {
    ca_file = dir.Write("ca.pem", "CA bundle\n" + ca_a.pem + "\n" + ca_b.pem + ca_server_only.pem);
    cert_file = dir.Write("srv-cert.pem", server.pem);
    key_file = dir.Write("srv-key.pem", server.key_pem);
  }

  TempDir dir;
  Cert ca_a, ca_b, ca_same_name_outside, ca_other, ca_server_only;
  Cert server;
  Cert client_a, client_b, client_same_name_outside, client_other, client_no_eku, client_any_eku,
      client_expired, client_future, client_under_server_ca;
  std::string ca_file, cert_file, key_file;
};

World& W() {
  static World* w = new World();
  return *w;
}

// One client, one server, over a socket pair: the server runs SSL_accept in
// a thread of its own, the client runs in the caller's.
struct ClientOptions {
  const Cert* cert = nullptr;
  const Cert* trust = nullptr;  // CA the client verifies the server with; null: none
  std::vector<std::string> alpn = {};
  int max_version = 0;
  int min_version = 0;
  // The one suite the client offers: a TLS 1.2 name (cipher list) or a TLS
  // 1.3 one (ciphersuites); empty: OpenSSL's defaults.
  std::string cipher = "";
  bool tls13_cipher = false;
  // Instead of TLS, write these bytes and close (empty: speak TLS).
  std::string raw = "";
  bool close_at_once = false;
};

struct Outcome {
  bool server_ok = false;
  std::string server_error;  // HandshakeErrorText
  std::string alpn;          // chosen by the server
  std::string peer_cn;       // the client certificate the server accepted
  int version = 0;
  std::string cipher;  // negotiated, as the server saw it
  bool client_got_data = false;
  std::vector<std::string> ca_names;  // acceptable CAs the client was sent (CNs)
};

std::string CN(X509_NAME* n) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf);
  return buf;
}

Outcome Handshake(const ServerConfig& cfg, const ClientOptions& o) {
  // A side that closes first makes the other's last write fail; the error
  // must come back as a value, not as SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  Outcome out;
  std::thread server([&] {
    SSL* ssl = SSL_new(cfg.ctx.get());
    SSL_set_fd(ssl, fds[0]);
    ERR_clear_error();
    int r = SSL_accept(ssl);
    if (r == 1) {
      out.server_ok = true;
      const unsigned char* p;
      unsigned int len;
      SSL_get0_alpn_selected(ssl, &p, &len);
      out.alpn.assign(reinterpret_cast<const char*>(p), len);
      X509* peer = SSL_get0_peer_certificate(ssl);
      if (peer) out.peer_cn = CN(X509_get_subject_name(peer));
      out.version = SSL_version(ssl);
      out.cipher = SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
      SSL_write(ssl, "x", 1);
      SSL_shutdown(ssl);
    } else {
      int e = SSL_get_error(ssl, r);
      int sys = errno;
      unsigned long code = ERR_get_error();
      out.server_error = HandshakeErrorText(ssl, e, code, e == SSL_ERROR_SYSCALL ? sys : 0);
      ERR_clear_error();
    }
    SSL_free(ssl);
    shutdown(fds[0], SHUT_RDWR);
    close(fds[0]);
  });

  if (!o.raw.empty() || o.close_at_once) {
    if (!o.raw.empty()) {
      EXPECT_EQ(write(fds[1], o.raw.data(), o.raw.size()), ssize_t(o.raw.size()));
    }
    shutdown(fds[1], SHUT_WR);
    char buf[256];
    while (read(fds[1], buf, sizeof buf) > 0) {
    }
  } else {
    SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
    if (o.min_version) {
      SSL_CTX_set_security_level(cctx, 0);
      SSL_CTX_set_cipher_list(cctx, "DEFAULT@SECLEVEL=0");
      SSL_CTX_set_min_proto_version(cctx, o.min_version);
    }
    if (o.max_version) SSL_CTX_set_max_proto_version(cctx, o.max_version);
    if (!o.cipher.empty()) {
      SSL_CTX_set_security_level(cctx, 0);
      if (o.tls13_cipher) {
        EXPECT_EQ(SSL_CTX_set_ciphersuites(cctx, o.cipher.c_str()), 1) << o.cipher;
      } else {
        EXPECT_EQ(SSL_CTX_set_cipher_list(cctx, (o.cipher + ":@SECLEVEL=0").c_str()), 1)
            << o.cipher;
      }
    }
    if (o.cert) {
      SSL_CTX_use_certificate(cctx, o.cert->x.get());
      SSL_CTX_use_PrivateKey(cctx, o.cert->key.get());
    }
    if (o.trust) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), o.trust->x.get());
      SSL_CTX_set_verify(cctx, SSL_VERIFY_PEER, nullptr);
    }
    if (!o.alpn.empty()) {
      std::string wire;
      for (const auto& p : o.alpn) wire += static_cast<char>(p.size()) + p;
      SSL_CTX_set_alpn_protos(cctx, reinterpret_cast<const unsigned char*>(wire.data()),
                              static_cast<unsigned>(wire.size()));
    }
    SSL* ssl = SSL_new(cctx);
    SSL_set_fd(ssl, fds[1]);
    if (SSL_connect(ssl) == 1) {
      STACK_OF(X509_NAME)* names = SSL_get_client_CA_list(ssl);
      for (int i = 0; i < sk_X509_NAME_num(names); i++) {
        out.ca_names.push_back(CN(sk_X509_NAME_value(names, i)));
      }
      char c;
      out.client_got_data = SSL_read(ssl, &c, 1) == 1;
    }
    ERR_clear_error();
    SSL_free(ssl);
    SSL_CTX_free(cctx);
    shutdown(fds[1], SHUT_RDWR);
  }
  server.join();
  close(fds[1]);
  return out;
}

ServerConfig Config() {
  auto cfg = NewServerConfig(W().ca_file, W().cert_file, W().key_file, "no CA");
  EXPECT_TRUE(cfg.ok()) << cfg.error().message();
  return *cfg;
}

TEST(HandshakeTest, ClientsOfEitherSameNamedCAInTheFileAreAccepted) {
  ServerConfig cfg = Config();
  for (const Cert* c : {&W().client_a, &W().client_b}) {
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      Outcome out = Handshake(cfg, {.cert = c, .trust = &W().ca_a, .max_version = v});
      EXPECT_TRUE(out.server_ok) << out.server_error;
      EXPECT_TRUE(out.client_got_data);
      EXPECT_EQ(out.version, v);
      EXPECT_EQ(out.peer_cn, CN(X509_get_subject_name(c->x.get())));
    }
  }
}

// Every suite this OpenSSL knows, offered alone: TLS 1.2 takes only ECDHE
// with AEAD ciphers (the ECDSA ones here, for the P-256 server key), TLS 1.3
// OpenSSL's default three.
TEST(HandshakeTest, CipherSuitesOffered) {
  ServerConfig cfg = Config();
  SSL_CTX* all = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(all, 0);
  ASSERT_EQ(SSL_CTX_set_cipher_list(all, "ALL:COMPLEMENTOFALL:@SECLEVEL=0"), 1);
  ASSERT_EQ(SSL_CTX_set_ciphersuites(all,
                                     "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:"
                                     "TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_CCM_SHA256:"
                                     "TLS_AES_128_CCM_8_SHA256"),
            1);
  std::vector<std::string> tls12, tls13;
  STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(all);
  EXPECT_GT(sk_SSL_CIPHER_num(ciphers), 40);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
    const bool is13 = std::string_view(SSL_CIPHER_get_version(c)) == "TLSv1.3";
    ClientOptions o{.cert = &W().client_a, .max_version = is13 ? TLS1_3_VERSION : TLS1_2_VERSION};
    o.cipher = SSL_CIPHER_get_name(c);
    o.tls13_cipher = is13;
    Outcome out = Handshake(cfg, o);
    if (!out.server_ok) continue;
    EXPECT_EQ(out.cipher, o.cipher);
    (is13 ? tls13 : tls12).push_back(out.cipher);
  }
  SSL_CTX_free(all);
  std::sort(tls12.begin(), tls12.end());
  std::sort(tls13.begin(), tls13.end());
  EXPECT_THAT(tls12, ::testing::ElementsAre("ECDHE-ECDSA-AES128-GCM-SHA256",
                                            "ECDHE-ECDSA-AES256-GCM-SHA384",
                                            "ECDHE-ECDSA-CHACHA20-POLY1305"));
  EXPECT_THAT(tls13, ::testing::ElementsAre("TLS_AES_128_GCM_SHA256", "TLS_AES_256_GCM_SHA384",
                                            "TLS_CHACHA20_POLY1305_SHA256"));
}

TEST(HandshakeTest, AcceptableCAListIsThePoolsSubjects) {
  Outcome out = Handshake(Config(), {.cert = &W().client_a});
  ASSERT_TRUE(out.server_ok) << out.server_error;
  EXPECT_THAT(out.ca_names, ::testing::ElementsAre("Root CA", "Root CA", "Server CA"));

  // A certificate given twice is listed once.
  std::string dup = W().dir.Write("dup-ca.pem", W().ca_b.pem + W().ca_b.pem + W().ca_other.pem);
  auto cfg = NewServerConfig(dup, W().cert_file, W().key_file, "no CA");
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  out = Handshake(*cfg, {.cert = &W().client_b});
  ASSERT_TRUE(out.server_ok) << out.server_error;
  EXPECT_THAT(out.ca_names, ::testing::ElementsAre("Root CA", "Other CA"));
}

TEST(HandshakeTest, ClientCertificatesTheServerRefuses) {
  const std::string verify = "tls: failed to verify certificate: x509: ";
  const std::string time_re = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}";
  struct Case {
    const char* name;
    const Cert* cert;
    std::string want_regex;
  };
  const Case cases[] = {
      {"no certificate", nullptr, "tls: client didn't provide a certificate"},
      {"other CA", &W().client_other, verify + "certificate signed by unknown authority"},
      {"same-named CA outside the pool", &W().client_same_name_outside,
       verify + "certificate signed by unknown authority \\(possibly because of \"crypto/rsa: "
                "verification error\" while trying to verify candidate authority certificate "
                "\"Root CA\"\\)"},
      {"server certificate", &W().server,
       verify + "certificate specifies an incompatible key usage"},
      {"CA allows server authentication only", &W().client_under_server_ca,
       verify + "certificate specifies an incompatible key usage"},
      {"expired", &W().client_expired,
       verify + "certificate has expired or is not yet valid: current time " + time_re +
           "(Z|[-+][0-9]{2}:[0-9]{2}) is after " + time_re + "Z"},
      {"not yet valid", &W().client_future,
       verify + "certificate has expired or is not yet valid: current time " + time_re +
           "(Z|[-+][0-9]{2}:[0-9]{2}) is before " + time_re + "Z"},
  };
  ServerConfig cfg = Config();
  for (const Case& c : cases) {
    for (int v : {TLS1_2_VERSION, TLS1_3_VERSION}) {
      SCOPED_TRACE(std::string(c.name) + (v == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
      Outcome out = Handshake(cfg, {.cert = c.cert, .max_version = v});
      EXPECT_FALSE(out.server_ok);
      EXPECT_FALSE(out.client_got_data);
      EXPECT_THAT(out.server_error, MatchesRegex(c.want_regex));
    }
  }
}

TEST(HandshakeTest, CertificatesWithoutOrWithAnyExtendedKeyUsageAreAccepted) {
  ServerConfig cfg = Config();
  for (const Cert* c : {&W().client_no_eku, &W().client_any_eku}) {
    Outcome out = Handshake(cfg, {.cert = c});
    EXPECT_TRUE(out.server_ok) << out.server_error;
  }
}

TEST(HandshakeTest, ALPNPrefersH2ThenHTTP11) {
  struct Case {
    std::vector<std::string> offer;
    std::string want;
  };
  const Case cases[] = {
      {{"http/1.1", "h2"}, "h2"}, {{"h2"}, "h2"}, {{"http/1.1"}, "http/1.1"}, {{}, ""},
      {{"spdy/3", "foo"}, ""},  // no overlap: served without a protocol
  };
  ServerConfig cfg = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offer));
    Outcome out = Handshake(cfg, {.cert = &W().client_a, .alpn = c.offer});
    EXPECT_TRUE(out.server_ok) << out.server_error;
    EXPECT_EQ(out.alpn, c.want);
  }
}

TEST(HandshakeTest, FailuresOfTheClientSideReadAsTheServerLogsThem) {
  struct Case {
    const char* name;
    ClientOptions opts;
    std::string want;
  };
  const Case cases[] = {
      {"closes before a byte", {.close_at_once = true}, "EOF"},
      {"speaks plain text",
       {.raw = "hello there, this is not TLS\r\n\r\n"},
       "tls: first record does not look like a TLS handshake"},
      {"speaks HTTP",
       {.raw = "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
       "tls: first record does not look like a TLS handshake"},
      {"distrusts the server",
       {.cert = &W().client_a, .trust = &W().ca_other},
       "remote error: tls: unknown certificate authority"},
      {"offers only TLS 1.1",
       {.cert = &W().client_a, .max_version = TLS1_1_VERSION, .min_version = TLS1_VERSION},
       "tls: client offered only unsupported versions: [302 301]"},
  };
  ServerConfig cfg = Config();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome out = Handshake(cfg, c.opts);
    EXPECT_FALSE(out.server_ok);
    EXPECT_EQ(out.server_error, c.want);
  }
}

TEST(HandshakeErrorTextTest, ResetConnectionNamesTheSystemError) {
  EXPECT_EQ(HandshakeErrorText(nullptr, SSL_ERROR_SYSCALL, 0, ECONNRESET),
            "read: connection reset by peer");
  EXPECT_EQ(HandshakeErrorText(nullptr, SSL_ERROR_SYSCALL, 0, 0), "EOF");
}

TEST(LooksLikeHTTPRequestTest, FirstFiveBytes) {
  struct Case {
    std::string_view in;
    bool want;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1", true},
      {"HEAD /x", true},
      {"POST /", true},
      {"PUT /a", true},
      {"OPTIONS * HTTP/1.1", true},
      {"GET", false},
      {"GETX /", false},
      {"PUT a", false},
      {"DELETE /", false},
      {"\x16\x03\x01\x02\x00", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeHTTPRequest(c.in), c.want) << c.in;
}

// ---- NewServerConfig errors and the reading of PEM files.

class NewServerConfigTest : public ::testing::Test {
 protected:
  std::string Err(const std::string& ca, const std::string& cert, const std::string& key) {
    auto r = NewServerConfig(ca, cert, key, "failed to parse root certificate");
    return r.ok() ? "" : r.error().message();
  }
  TempDir dir_;
};

TEST_F(NewServerConfigTest, CAFileReadErrors) {
  const World& w = W();
  std::string missing = dir_.path() + "/nope/ca.pem";
  EXPECT_EQ(Err(missing, w.cert_file, w.key_file),
            "open " + missing + ": no such file or directory");
  EXPECT_EQ(Err(dir_.path(), w.cert_file, w.key_file), "read " + dir_.path() + ": is a directory");
}

TEST_F(NewServerConfigTest, CAFileContents) {
  const World& w = W();
  std::string b64_body = w.ca_a.pem.substr(w.ca_a.pem.find('\n') + 1);
  struct Case {
    const char* name;
    std::string content;
    bool ok;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"text only", "no certificates here\n", false},
      {"a key only", w.ca_a.key_pem, false},
      {"other block type", "-----BEGIN TRUSTED CERTIFICATE-----\n" + b64_body, false},
      {"headers", "-----BEGIN CERTIFICATE-----\nProc-Type: 4,ENCRYPTED\n\n" + b64_body, false},
      {"not a certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n",
       false},
      {"bad base64 then good",
       "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + w.ca_a.pem, true},
      {"one certificate", w.ca_a.pem, true},
      {"duplicates", w.ca_a.pem + w.ca_a.pem, true},
      {"key, text, then certificate", w.ca_a.key_pem + "junk\n" + w.ca_a.pem, true},
      {"CRLF line ends",
       [&] {
         std::string s;
         for (char c : w.ca_a.pem) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ca = dir_.Write("ca.pem", c.content);
    EXPECT_EQ(Err(ca, w.cert_file, w.key_file), c.ok ? "" : "failed to parse root certificate");
  }
}

TEST_F(NewServerConfigTest, KeyPairErrors) {
  const World& w = W();
  PkeyPtr rsa(EVP_RSA_gen(1024));
  std::string junk_cert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  std::string junk_key =
      "-----BEGIN RSA PRIVATE KEY-----\naGVsbG8=\n-----END RSA PRIVATE KEY-----\n";
  std::string missing = dir_.path() + "/missing.pem";
  struct Case {
    const char* name;
    std::string cert, key;  // contents; "@missing" for a missing file
    std::string want;
  };
  const Case cases[] = {
      {"cert missing", "@missing", w.server.key_pem,
       "open " + missing + ": no such file or directory"},
      {"key missing", w.server.pem, "@missing", "open " + missing + ": no such file or directory"},
      {"cert empty", "", w.server.key_pem, "tls: failed to find any PEM data in certificate input"},
      {"files switched", w.server.key_pem, w.server.pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"cert file of other blocks", "-----BEGIN FOO-----\n-----END FOO-----\n", w.server.key_pem,
       "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
       "blocks of the following types: [FOO]"},
      {"key empty", w.server.pem, "", "tls: failed to find any PEM data in key input"},
      {"certificate as key", w.server.pem, w.server.pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"key file of other blocks", w.server.pem,
       "-----BEGIN FOO-----\n-----END FOO-----\n-----BEGIN BAR-----\n-----END BAR-----\n",
       "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
       "skipping PEM blocks of the following types: [FOO BAR]"},
      {"unparsable certificate", junk_cert, w.server.key_pem, "x509: malformed certificate"},
      {"unparsable key", w.server.pem, junk_key, "tls: failed to parse private key"},
      {"another key", w.server.pem, w.client_a.key_pem,
       "tls: private key does not match public key"},
      {"key of another type", w.server.pem, KeyPem(rsa.get()),
       "tls: private key type does not match public key type"},
      {"chain and key", w.server.pem + w.ca_a.pem, w.server.key_pem, ""},
  };
  std::string ca = dir_.Write("ca.pem", w.ca_a.pem);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cert = c.cert == "@missing" ? missing : dir_.Write("cert.pem", c.cert);
    std::string key = c.key == "@missing" ? missing : dir_.Write("key.pem", c.key);
    EXPECT_EQ(Err(ca, cert, key), c.want);
  }
}

TEST_F(NewServerConfigTest, ProtocolVersionsAreTLS12AndTLS13) {
  auto cfg = NewServerConfig(W().ca_file, W().cert_file, W().key_file, "x");
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(cfg->ctx.get()), TLS1_2_VERSION);
  int max = SSL_CTX_get_max_proto_version(cfg->ctx.get());
  EXPECT_TRUE(max == 0 || max == TLS1_3_VERSION);
}

}  // namespace
}  // namespace platform::tls
