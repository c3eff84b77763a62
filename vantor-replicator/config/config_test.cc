/*
 * Checks how a Config record is completed and validated, and how it is turned into a TLS
 * configuration. The Initialize tests start from filled-in file names, alter the record and
 * compare the outcome or the exact error text. The TLS test uses real certificate files from the
 * shared test set and adds a file without a certificate beside them.
 */
#include "vantor-replicator/config/config.h"

#include <gtest/gtest.h>

#include <string>

namespace replicator::config {
namespace {

// These files need not exist: Initialize tests the names for emptiness, and opening them is left
// to TLSConfig.
Config WithFiles() {
  Config c;
  c.CaCrt = "ca.pem";
  c.SrvCert = "cert.pem";
  c.SrvKey = "key.pem";
  return c;
}

// Zero or empty fields take the defaults, while 1 and kMaxChunkSize, the two ends of the accepted
// range, must pass through unchanged.
TEST(ConfigInitializeTest, DefaultsFillZeroValues) {
  const struct {
    std::string hash;
    int64_t chunk;
    int64_t port;
    std::string want_hash;
    int64_t want_chunk;
    int64_t want_port;
  } cases[] = {
      {"", 0, 0, "sha256", 10485760, 4433},
      {"xxhash", 1, 1, "xxhash", 1, 1},
      {"sha256", kMaxChunkSize, 65535, "sha256", kMaxChunkSize, 65535},
      // No range check on the port: the listener reports a bad one.
      {"sha256", 4096, -1, "sha256", 4096, -1},
      {"sha256", 4096, 70000, "sha256", 4096, 70000},
  };
  for (const auto& c : cases) {
    Config cfg = WithFiles();
    cfg.HashAlgo = c.hash;
    cfg.ChunkSize = c.chunk;
    cfg.ListenPort = c.port;
    // An Error converts to true when it holds a failure, so success reads as false here.
    ASSERT_FALSE(cfg.Initialize()) << c.hash << " " << c.chunk << " " << c.port;
    EXPECT_EQ(cfg.HashAlgo, c.want_hash);
    EXPECT_EQ(cfg.ChunkSize, c.want_chunk);
    EXPECT_EQ(cfg.ListenPort, c.want_port);
  }
}

// A row spoils one field of a valid record, so the message can come from just one check. The last
// row gives 1073741824 + 1 = 1073741825, the first size refused.
TEST(ConfigInitializeTest, Errors) {
  const struct {
    const char* name;
    void (*change)(Config&);
    const char* want;
  } cases[] = {
      {"no ca", [](Config& c) { c.CaCrt.clear(); }, "-cert, -key and -ca-cert are required"},
      {"no cert", [](Config& c) { c.SrvCert.clear(); }, "-cert, -key and -ca-cert are required"},
      {"no key", [](Config& c) { c.SrvKey.clear(); }, "-cert, -key and -ca-cert are required"},
      {"md5", [](Config& c) { c.HashAlgo = "md5"; }, "selected hash method (md5) is not supported"},
      {"upper case", [](Config& c) { c.HashAlgo = "SHA256"; },
       "selected hash method (SHA256) is not supported"},
      {"negative chunk", [](Config& c) { c.ChunkSize = -1; },
       "chunk size -1 is out of range (1 to 1073741824 bytes)"},
      {"huge chunk", [](Config& c) { c.ChunkSize = kMaxChunkSize + 1; },
       "chunk size 1073741825 is out of range (1 to 1073741824 bytes)"},
  };
  for (const auto& c : cases) {
    Config cfg = WithFiles();
    c.change(cfg);
    EXPECT_EQ(cfg.Initialize().message(), c.want) << c.name;
  }
}

// The record has two faults, missing files and an unsupported hash. The file check returns before
// a default is written, so "md5" and both zeros survive.
TEST(ConfigInitializeTest, MissingFilesChangeNothing) {
  Config cfg;
  cfg.CaCrt = "ca.pem";
  cfg.HashAlgo = "md5";
  EXPECT_EQ(cfg.Initialize().message(), "-cert, -key and -ca-cert are required");
  EXPECT_EQ(cfg.HashAlgo, "md5");
  EXPECT_EQ(cfg.ChunkSize, 0);
  EXPECT_EQ(cfg.ListenPort, 0);
}

}  // namespace
}  // namespace replicator::config

#include <fstream>

#include "tests/testcerts/testcerts.h"

namespace replicator::config {
namespace {

TEST(ConfigTLSTest, BuildsFromTheThreeFilesInOrder) {
  const testcerts::Set& m = testcerts::Get().main;
  const std::string no_cert = m.dir + "/no-cert.pem";
  // This file opens and has PEM markers but holds no certificate, which separates a parse failure
  // from an open failure. The temporary stream closes at the end of the statement, so the text is
  // on disk before TLSConfig reads it.
  std::ofstream(no_cert) << "-----BEGIN NOTHING-----\nAAAA\n-----END NOTHING-----\n";
  const std::string missing = m.dir + "/missing.pem";

  Config ok;
  ok.CaCrt = m.ca_cert;
  ok.SrvCert = m.srv_cert;
  ok.SrvKey = m.srv_key;
  auto good = ok.TLSConfig();
  ASSERT_TRUE(good.ok()) << good.error().message();
  EXPECT_NE(good->ctx, nullptr);

  const struct {
    std::string ca, cert, key, want;
  } cases[] = {
      {missing, m.srv_cert, m.srv_key, "open " + missing + ": no such file or directory"},
      {no_cert, m.srv_cert, m.srv_key, "failed to parse root certificate"},
      // The CA file is read before the key pair.
      {no_cert, missing, missing, "failed to parse root certificate"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.CaCrt = c.ca;
    cfg.SrvCert = c.cert;
    cfg.SrvKey = c.key;
    auto r = cfg.TLSConfig();
    ASSERT_FALSE(r.ok()) << c.ca;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // The CA and certificate stay valid in this copy, so the failure must come from the key.
  Config no_key = ok;
  no_key.SrvKey = missing;
  EXPECT_FALSE(no_key.TLSConfig().ok());
}

}  // namespace
}  // namespace replicator::config
