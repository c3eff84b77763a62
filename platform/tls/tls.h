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
// A library that takes ownership of a native SSL_CTX (asio::ssl::context
// built from a native handle frees it) must be given its own reference:
// SSL_CTX_up_ref first.
//
// Connections write to their sockets with write(2): a process serving them
// ignores SIGPIPE, or a client that leaves first kills it.
struct ServerConfig {
  std::shared_ptr<SSL_CTX> ctx;
};

// Builds a ServerConfig, in this order: reads ca_file (a read error returned
// with Go's text, "open <path>: <strerror>"); adds every PEM CERTIFICATE
// block of it to the pool (none: the error no_certificate_error); loads the
// key pair from cert_file (chain allowed) and key_file. Several CAs with the
// same subject are all honoured: the issuer of a client certificate is the
// one whose key signed it.
//
// The CA pool is the only trust source (the system's store is never used);
// every certificate of it is a trust anchor. A client certificate must chain
// to it, be inside its validity period, and every certificate of the chain
// must allow client authentication (no extended key usage, "any", or
// clientAuth). The acceptable-CA list sent to clients is the pool's
// subjects. Protocol versions: TLS 1.2 and TLS 1.3; older versions are
// refused. TLS 1.2 offers only kTLS12CipherSuites; TLS 1.3 OpenSSL's default
// suites. Renegotiation is refused. Everything else keeps OpenSSL's
// defaults.
//
// Key-pair errors read as the loader's: "open <path>: <errno text>",
// "tls: failed to find any PEM data in certificate input",
// "tls: failed to find any PEM data in key input",
// "tls: failed to parse private key",
// "tls: private key does not match public key", and so on.
// The TLS 1.2 cipher suites served, in OpenSSL's names: ECDHE key exchange
// (forward secrecy) with AES-GCM or ChaCha20-Poly1305, for ECDSA and RSA keys.
inline constexpr const char* kTLS12CipherSuites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Result<ServerConfig> NewServerConfig(const std::string& ca_file, const std::string& cert_file,
                                     const std::string& key_file,
                                     std::string_view no_certificate_error);

// The text of a failed server handshake on ssl (made from a ServerConfig),
// as the HTTP server logs it after "http: TLS handshake error from %s: ".
// ssl_error is SSL_get_error of the failing call (0 if unknown), err_code
// the OpenSSL error code taken right after it (ERR_get_error, 0 if none),
// sys_errno the errno of a failed socket read or write (0 if none). Texts:
//   "EOF"                                       the client closed first
//   "tls: client didn't provide a certificate"
//   "tls: failed to verify certificate: x509: certificate signed by unknown authority"
//   "tls: failed to verify certificate: x509: certificate has expired or is not yet valid: ..."
//   "tls: failed to verify certificate: x509: certificate specifies an incompatible key usage"
//   "remote error: tls: bad certificate"        an alert from the client
//   "tls: first record does not look like a TLS handshake"
//   "tls: no cipher suite supported by both client and server"
//   "tls: client offered only unsupported versions: [302 301]"
//   "read tcp <local>-><remote>: read: connection reset by peer"
// and "tls: <OpenSSL's reason>" for anything else.
// Under Boost.Asio: an error_code of the ssl category carries err_code as
// its value; asio::ssl::error::stream_truncated and asio::error::eof are a
// client that closed first (ssl_error SSL_ERROR_ZERO_RETURN, err_code 0); a
// system error_code's value is sys_errno. ssl is the stream's native_handle.
std::string HandshakeErrorText(SSL* ssl, int ssl_error, unsigned long err_code, int sys_errno = 0);

// True when the first bytes a client sent are the start of a plain HTTP
// request ("GET /", "HEAD ", "POST ", "PUT /" or "OPTIO"; at least five
// bytes needed). The server then writes kPlainHTTPResponse on the raw
// connection, closes it and logs nothing.
bool LooksLikeHTTPRequest(std::string_view first_bytes);
inline constexpr std::string_view kPlainHTTPResponse =
    "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";

}  // namespace platform::tls
