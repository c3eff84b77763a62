/*
 * Runs NewConfig on a real key pair and CA, generated once for the whole suite, and compares error
 * texts for bad input and the address and paths for good input. The tests only read the shared
 * directory, so neither depends on the other having run.
 */
#include "vantor-writer/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "vantor-replicator/crypt/certificates.h"

namespace writer::config {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two test processes running at once out of each other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("writer-config-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    ASSERT_TRUE(replicator::crypt::GenerateCertificatesInDir(dir_->string(), "").ok());
    // Readable but without a certificate, which tells a parse failure from a failure to open. The
    // temporary stream closes at the end of the statement, so the text is written out before a
    // test reads it.
    std::ofstream(*dir_ / "empty.pem") << "no certificate here\n";
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string P(const char* name) { return (*dir_ / name).string(); }
  static fs::path* dir_;
};
fs::path* ConfigTest::dir_ = nullptr;

TEST_F(ConfigTest, Errors) {
  const std::string cert = P("srv-cert.pem"), key = P("srv-key.pem"), ca = P("ca-cert.pem");
  struct {
    std::string cert, key, ca, want;
  } cases[] = {
      {"", key, ca, "missing required certificate paths"},
      {cert, "", ca, "missing required certificate paths"},
      {cert, key, "", "missing required certificate paths"},
      // Paths are checked before any file is read.
      {"", "/nonexistent/key", "/nonexistent/ca", "missing required certificate paths"},
      {cert, key, P("missing.pem"), "open " + P("missing.pem") + ": no such file or directory"},
      // The CA is read before the key pair, which is never loaded here.
      {"/nonexistent/cert", key, P("empty.pem"), "failed to parse CA cert"},
  };
  for (const auto& c : cases) {
    auto r = NewConfig(c.cert, c.key, c.ca, 0);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A key pair that cannot be loaded: the loader's own text.
  auto bad = NewConfig("/nonexistent/cert", key, ca, 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message(), "");
}

TEST_F(ConfigTest, PortAndAccessors) {
  struct {
    int64_t port;
    std::string addr;
  } cases[] = {{0, ":6677"}, {6677, ":6677"}, {8443, ":8443"}, {-1, ":-1"}, {70000, ":70000"}};
  // -1 and 70000 are no usable TCP ports, yet they must be accepted: only 0 is replaced, and no
  // socket is opened here.
  for (const auto& c : cases) {
    auto r = NewConfig(P("srv-cert.pem"), P("srv-key.pem"), P("ca-cert.pem"), c.port);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->BindAddress(), c.addr);
    EXPECT_EQ(r->CertFile(), P("srv-cert.pem"));
    EXPECT_EQ(r->KeyFile(), P("srv-key.pem"));
    EXPECT_TRUE(r->TLSConfig().ctx != nullptr);
  }
}

}  // namespace
}  // namespace writer::config
