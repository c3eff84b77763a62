// The first flight of a real TLS client, for tests that speak to a TLS
// server over a raw socket: a ClientHello as OpenSSL's client method sends
// it, in one record.
#pragma once

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>

namespace testcerts {

inline std::string ClientHelloBytes() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // writes the hello, then wants the server's answer
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

}  // namespace testcerts
