/*
 * Creates two certificate sets, each with a CA of its own, in one private temporary directory, and
 * joins the two CA certificates in a further file. Get does this through a function-local static,
 * so later calls return the same object. The directory's path is kept in g_root for the exit
 * handler that deletes it.
 */
#include "tests/testcerts/testcerts.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "vantor-replicator/crypt/certificates.h"

namespace testcerts {
namespace {

std::string g_root;  // removed at exit

void RemoveRoot() {
  // With an error_code, a failed removal is ignored instead of throwing during exit.
  std::error_code ec;
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "testcerts: %s\n", msg.c_str());
  // abort skips atexit handlers, so a directory already made stays on disk.
  std::abort();
}

Set Generate(const std::string& dir) {
  std::filesystem::create_directory(dir);
  namespace crypt = replicator::crypt;
  platform::Error err = crypt::GenerateCertificatesInDir(dir, "127.0.0.1,::1");
  if (err) Die("generating certificates in " + dir + ": " + err.message());
  auto p = [&](std::string_view name) { return dir + "/" + std::string(name); };
  return Set{dir,
             p(crypt::kCAKeyFile),
             p(crypt::kCACertFile),
             p(crypt::kServerKeyFile),
             p(crypt::kServerCertFile),
             p(crypt::kClientKeyFile),
             p(crypt::kClientCertFile)};
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Certs Make() {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vantor-testcerts-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real path only afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp " + tmpl);
  g_root = tmpl;
  std::atexit(RemoveRoot);
  Certs c;
  c.main = Generate(g_root + "/main");
  c.other = Generate(g_root + "/other");
  c.both_ca_cert = g_root + "/both-ca-cert.pem";
  std::ofstream out(c.both_ca_cert, std::ios::binary);
  out << Slurp(c.main.ca_cert) << Slurp(c.other.ca_cert);
  // Flushing here reveals a write error that the destructor would swallow.
  if (!out.flush()) Die("writing " + c.both_ca_cert);
  return c;
}

}  // namespace

const Certs& Get() {
  static const Certs certs = Make();
  return certs;
}

}  // namespace testcerts
