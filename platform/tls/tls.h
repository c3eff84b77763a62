// Server-side TLS for mutual authentication: the context both services serve
// with. Knows nothing of the services.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::tls {

// A server TLS configuration: an SSL_CTX holding one key pair, requiring a
// client certificate verified against the CA pool only, with ALPN choosing
// "h2" before "http/1.1" (a client without ALPN gets HTTP/1.1).
struct ServerConfig {
  std::shared_ptr<SSL_CTX> ctx;
};

// Builds a ServerConfig, in this order: reads ca_file (a read error returned
// with Go's text, "open <path>: <strerror>"); adds every PEM CERTIFICATE
// block of it to the pool (none: the error no_certificate_error); loads the
// key pair from cert_file (chain allowed) and key_file. Several CAs with the
// same subject are all honoured: the issuer of a client certificate is the
// one whose key signed it.
Result<ServerConfig> NewServerConfig(const std::string& ca_file, const std::string& cert_file,
                                     const std::string& key_file,
                                     std::string_view no_certificate_error);

}  // namespace platform::tls
