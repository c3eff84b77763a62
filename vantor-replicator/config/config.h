// The replicator's settings of one run.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/tls/tls.h"
#include "vantor-replicator/crypt/hash.h"

namespace replicator::config {

// The largest chunk size accepted, from the command line or a state file.
inline constexpr int64_t kMaxChunkSize = int64_t{1} << 30;
inline constexpr int64_t kDefaultChunkSize = 10485760;
inline constexpr int64_t kDefaultListenPort = 4433;

struct Config {
  std::string CaCrt;
  std::string SrvKey;
  std::string SrvCert;
  std::string StateFile;
  crypt::HashType HashAlgo;
  int64_t ChunkSize = 0;
  int64_t ListenPort = 0;

  // Completes the record in place (defaults for an empty hash method, a zero
  // chunk size and a zero port) and checks it.
  platform::Error Initialize();
  // The server TLS configuration from CaCrt, SrvCert and SrvKey.
  platform::Result<platform::tls::ServerConfig> TLSConfig() const;
};

}  // namespace replicator::config
