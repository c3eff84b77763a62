// The writer's configuration of one run: listening port, certificate paths
// and the mutual-TLS server settings built from them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/error.h"
#include "platform/tls/tls.h"

namespace writer::config {

class config {  // NOLINT(readability-identifier-naming)
 public:
  // ":<port>": every local address.
  std::string BindAddress() const;
  const std::string& CertFile() const { return srvCert_; }
  const std::string& KeyFile() const { return srvKey_; }
  const platform::tls::ServerConfig& TLSConfig() const { return tlsConf_; }
  int64_t ListenPort() const { return listenPort_; }

 private:
  friend platform::Result<config> NewConfig(const std::string&, const std::string&,
                                            const std::string&, int64_t);
  int64_t listenPort_ = 0;
  std::string srvCert_, srvKey_, caCert_;
  platform::tls::ServerConfig tlsConf_;
};

// Fails with "missing required certificate paths" when any path is empty
// (before reading anything), else with tlsConfig's error. A port of 0 is
// stored as 6677; any other value is kept (listening then fails on a bad one).
platform::Result<config> NewConfig(const std::string& srvCert, const std::string& srvKey,
                                   const std::string& caCert, int64_t port);

// The server TLS settings: the key pair from srvCert and srvKey, a client
// certificate required and verified against the certificates of caCert
// only ("failed to parse CA cert" when it holds none; a read error of it
// returned unchanged, before the key pair is loaded), the library's
// defaults otherwise.
platform::Result<platform::tls::ServerConfig> tlsConfig(const std::string& srvCert,
                                                        const std::string& srvKey,
                                                        const std::string& caCert);

}  // namespace writer::config
