// Certificate material for tests: generated once per test process, on
// first use, into a private temporary directory that is removed at exit.
//
//   const testcerts::Certs& c = testcerts::Get();
//   tls::NewServerConfig(c.main.ca_cert, c.main.srv_cert, c.main.srv_key, ...);
//   curl --cacert c.main.ca_cert --cert c.main.client_cert --key c.main.client_key ...
#pragma once

#include <string>

namespace testcerts {

// The six files one certificate generation writes.
struct Set {
  std::string dir;
  std::string ca_key, ca_cert;
  std::string srv_key, srv_cert;
  std::string client_key, client_cert;
};

struct Certs {
  // A CA with its server and client certificates. The server certificate
  // also names 127.0.0.1 and ::1, so clients on loopback can verify it.
  Set main;
  // A second, independent set: same subject names as main's, other keys.
  // Its client is refused by a server that trusts only main's CA.
  Set other;
  // main's and other's CA certificates in one PEM file.
  std::string both_ca_cert;
};

// The material, generated on the first call (thread-safe). Aborts the
// process with a message if generation fails.
const Certs& Get();

}  // namespace testcerts
