// The TLS protocol versions and cipher suites each service accepts, tried
// one by one with the openssl command-line client presenting the client
// certificate: TLS 1.2 only with ECDHE key exchange and AEAD ciphers, TLS
// 1.3 with OpenSSL's default suites, nothing older.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/disklab/guard.h"
#include "tests/e2e/services.h"

DISKLAB_GUARD_ALL_TESTS();

namespace e2e {
namespace {

// Every suite this openssl knows, TLS 1.3 ones first, as `openssl ciphers`
// lists them.
std::vector<std::string> AllSuites() {
  auto r = RunProgram("/usr/bin/openssl", {"ciphers", "ALL:COMPLEMENTOFALL:@SECLEVEL=0"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  for (size_t start = 0; start <= s.size();) {
    size_t colon = s.find(':', start);
    if (colon == std::string::npos) colon = s.size();
    if (colon > start) out.push_back(s.substr(start, colon - start));
    start = colon + 1;
  }
  return out;
}

bool IsTLS13Suite(const std::string& name) { return name.rfind("TLS_", 0) == 0; }

// The suite the server chose when the client offered only `suite` over
// `version` ("-tls1_2", ...), or "" when no handshake completed.
std::string Negotiated(const Certs& certs, int port, const std::string& version,
                       const std::string& suite) {
  std::vector<std::string> args = {"s_client",
                                   "-connect",
                                   "127.0.0.1:" + std::to_string(port),
                                   "-CAfile",
                                   certs / "ca-cert.pem",
                                   "-cert",
                                   certs / "client-cert.pem",
                                   "-key",
                                   certs / "client-key.pem",
                                   version};
  if (suite.empty()) {
    args.insert(args.end(), {"-cipher", "ALL:@SECLEVEL=0"});
  } else if (IsTLS13Suite(suite)) {
    args.insert(args.end(), {"-ciphersuites", suite});
  } else {
    args.insert(args.end(), {"-cipher", suite + ":@SECLEVEL=0"});
  }
  auto r = RunProgram("/usr/bin/openssl", args);
  // "New, TLSv1.2, Cipher is ECDHE-RSA-AES128-GCM-SHA256", or
  // "New, (NONE), Cipher is (NONE)" when the handshake failed.
  const std::string key = ", Cipher is ";
  size_t at = r.out.find(key);
  if (at == std::string::npos) return "";
  size_t end = r.out.find('\n', at);
  std::string name = r.out.substr(at + key.size(), end - at - key.size());
  return name == "(NONE)" ? "" : name;
}

struct Offer {
  std::vector<std::string> tls12, tls13;
  bool tls11 = false, tls10 = false;
};

Offer Scan(const Certs& certs, int port) {
  Offer o;
  for (const std::string& s : AllSuites()) {
    const bool is13 = IsTLS13Suite(s);
    std::string got = Negotiated(certs, port, is13 ? "-tls1_3" : "-tls1_2", s);
    if (got.empty()) continue;
    EXPECT_EQ(got, s);
    (is13 ? o.tls13 : o.tls12).push_back(got);
  }
  o.tls11 = !Negotiated(certs, port, "-tls1_1", "").empty();
  o.tls10 = !Negotiated(certs, port, "-tls1", "").empty();
  return o;
}

void Print(const std::string& service, const Offer& o) {
  std::cout << "| " << service << " | TLS 1.3 |";
  for (const auto& s : o.tls13) std::cout << " " << s;
  std::cout << " |\n| " << service << " | TLS 1.2 |";
  for (const auto& s : o.tls12) std::cout << " " << s;
  std::cout << " |\n| " << service << " | TLS 1.1, 1.0 | " << (o.tls11 || o.tls10 ? "yes" : "none")
            << " |\n";
}

void ExpectOffer(const Offer& o) {
  // The services' keys are RSA, so the ECDSA suites of the list cannot be
  // chosen here.
  EXPECT_EQ(o.tls12,
            (std::vector<std::string>{"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-CHACHA20-POLY1305",
                                      "ECDHE-RSA-AES128-GCM-SHA256"}));
  EXPECT_EQ(o.tls13,
            (std::vector<std::string>{"TLS_AES_256_GCM_SHA384", "TLS_CHACHA20_POLY1305_SHA256",
                                      "TLS_AES_128_GCM_SHA256"}));
  EXPECT_FALSE(o.tls11);
  EXPECT_FALSE(o.tls10);
}

TEST(TlsOffer, EachServiceOffersForwardSecrecyAndAEADOnly) {
  ASSERT_GT(AllSuites().size(), 40u) << "openssl lists too few suites to show anything";
  Certs certs;
  ASSERT_TRUE(certs.ok());
  Writer writer(certs);
  ASSERT_TRUE(writer.Ready()) << writer.child().Stderr();
  const int rport = FreePort();
  Child replicator(BinPath("replicator"),
                   {"run", "-listen-port", std::to_string(rport), "-cert", certs / "srv-cert.pem",
                    "-key", certs / "srv-key.pem", "-ca-cert", certs / "ca-cert.pem"});
  ASSERT_TRUE(WaitListening(rport)) << replicator.Stderr();

  // A client offering everything gets a suite of the list.
  EXPECT_EQ(Negotiated(certs, writer.port(), "-tls1_2", ""), "ECDHE-RSA-AES256-GCM-SHA384");

  std::map<std::string, int> ports = {{"vantor-writer", writer.port()}, {"replicator", rport}};
  for (const auto& [service, port] : ports) {
    SCOPED_TRACE(service);
    Offer o = Scan(certs, port);
    Print(service, o);
    ExpectOffer(o);
  }
  writer.child().Signal(SIGTERM);
  EXPECT_EQ(writer.child().Wait(20s), 0) << writer.child().Stderr();
}

}  // namespace
}  // namespace e2e
