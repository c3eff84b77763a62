/*
 * Turns three certificate paths and a port into a ready configuration. The paths are checked for
 * emptiness, then the TLS settings are built, and a config is filled only when both steps succeed,
 * so a caller gets either a complete object or an error.
 */
#include "vantor-writer/config/config.h"

#include "platform/base/format.h"

namespace writer::config {

std::string config::BindAddress() const {
  // The cast makes the argument fit %lld on platforms where int64_t is plain long.
  return platform::Sprintf(":%lld", static_cast<long long>(listenPort_));
}

platform::Result<platform::tls::ServerConfig> tlsConfig(const std::string& srvCert,
                                                        const std::string& srvKey,
                                                        const std::string& caCert) {
  return platform::tls::NewServerConfig(caCert, srvCert, srvKey, "failed to parse CA cert");
}

platform::Result<config> NewConfig(const std::string& srvCert, const std::string& srvKey,
                                   const std::string& caCert, int64_t port) {
  if (srvCert.empty() || srvKey.empty() || caCert.empty()) {
    return platform::Error::New("missing required certificate paths");
  }
  auto tls = tlsConfig(srvCert, srvKey, caCert);
  if (!tls.ok()) return tls.error();
  config c;
  c.listenPort_ = port == 0 ? 6677 : port;
  c.srvCert_ = srvCert;
  c.srvKey_ = srvKey;
  c.caCert_ = caCert;
  c.tlsConf_ = std::move(tls).value();
  return c;
}

}  // namespace writer::config
