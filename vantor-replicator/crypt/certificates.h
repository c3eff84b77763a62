// Creation of the mutual-TLS material both services use: a private CA, a
// server certificate for this machine and a client certificate, each with
// a new 2048-bit RSA key, written as PEM files. Shared by the replicator's
// "gen-certs" and the writer's "generate-certificates".
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace replicator::crypt {

// The six file names, in the order they are written.
inline constexpr std::string_view kCAKeyFile = "ca-key.pem";
inline constexpr std::string_view kCACertFile = "ca-cert.pem";
inline constexpr std::string_view kServerKeyFile = "srv-key.pem";
inline constexpr std::string_view kServerCertFile = "srv-cert.pem";
inline constexpr std::string_view kClientKeyFile = "client-key.pem";
inline constexpr std::string_view kClientCertFile = "client-cert.pem";

struct PkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// One PEM block: its label and its (decoded) content. Written with no
// headers, base64 in lines of 64 characters.
struct PemBlock {
  std::string type;
  std::string bytes;
};

// The text form of a block: "-----BEGIN <type>-----\n", the base64 lines,
// "-----END <type>-----\n".
std::string EncodePem(const PemBlock& block);

// Writes, in this order, the CA key and certificate, the server key and
// certificate and the client key and certificate to the six paths. The
// server certificate names this host ("<hostname>", "<hostname>.local",
// "localhost", then every piece of extraHosts that is not an IP address)
// and the local addresses (GetLocalIPAddresses, then every piece of
// extraHosts that is an IP address). Pieces are used as given (no trimming);
// an empty piece names nothing and is skipped.
// On any failure all six paths are removed (whether this call wrote them or
// not) and the error returned; success returns the empty Error.
platform::Error GenerateCertificates(const std::string& rootKey, const std::string& rootCert,
                                     const std::string& srvKey, const std::string& srvCert,
                                     const std::string& cliKey, const std::string& cliCert,
                                     const std::vector<std::string>& extraHosts);

// The whole of each program's generateCertificates(outputDir, extraHosts):
// "output-dir is required" when outputDir is empty; "folder <dir> does not
// exist" when it cannot be stat-ed (nothing written or removed in either
// case); otherwise splits extraHosts at every "," and calls
// GenerateCertificates with the six file names joined to outputDir.
platform::Error GenerateCertificatesInDir(const std::string& outputDir,
                                          const std::string& extraHosts);

// Writes key's PEM block (pemBlockForKey) to path, opened write-only,
// created 0600 when absent, truncated. Errors: "failed to open <path> for
// writing: <%q of cause>", "failed to write data to <path>: <cause>",
// "error closing <path>: <cause>".
platform::Error writeKeyFile(const std::string& path, EVP_PKEY* key);

// Writes one "CERTIFICATE" block of certBytes (DER) to path, opened
// read-write, created 0666 (less the umask) when absent, truncated. Errors
// as writeKeyFile's, except the open failure's cause is plain, not quoted.
platform::Error writeCertFile(const std::string& path, const std::string& certBytes);

// The PEM block of an RSA private key: "RSA PRIVATE KEY" holding its PKCS #1
// DER form. nullopt for a key of another type.
std::optional<PemBlock> pemBlockForKey(EVP_PKEY* key);

// A new key object holding only the public half of key; null when key is
// not an RSA key.
Pkey publicKey(EVP_PKEY* key);

// A new RSA key of 2048 bits, public exponent 65537, from the system's
// cryptographic random source.
platform::Result<Pkey> GenerateRSAKey();

}  // namespace replicator::crypt
