#include "vantor-replicator/config/config.h"

#include "platform/base/format.h"

namespace replicator::config {

platform::Error Config::Initialize() {
  if (CaCrt.empty() || SrvCert.empty() || SrvKey.empty()) {
    return platform::Error::New("-cert, -key and -ca-cert are required");
  }
  if (HashAlgo.empty()) HashAlgo = std::string(crypt::kSHA256);
  // The hasher is made only to check the name.
  if (auto h = crypt::NewHash(HashAlgo); !h.ok()) return h.error();
  if (ChunkSize == 0) ChunkSize = kDefaultChunkSize;
  // A chunk is held in memory whole while it is hashed; a negative size or
  // one beyond kMaxChunkSize cannot be checksummed.
  if (ChunkSize < 0 || ChunkSize > kMaxChunkSize) {
    return platform::Error::New(platform::Sprintf(
        "chunk size %lld is out of range (1 to %lld bytes)", static_cast<long long>(ChunkSize),
        static_cast<long long>(kMaxChunkSize)));
  }
  if (ListenPort == 0) ListenPort = kDefaultListenPort;
  return {};
}

platform::Result<platform::tls::ServerConfig> Config::TLSConfig() const {
  return platform::tls::NewServerConfig(CaCrt, SrvCert, SrvKey, "failed to parse root certificate");
}

}  // namespace replicator::config
