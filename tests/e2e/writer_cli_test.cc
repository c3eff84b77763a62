// The vantor-writer command line: sub-commands, flags, usage texts, exit
// statuses, certificate generation and the configuration failures of "run".
// Nothing here gets as far as serving (that happens only in the disk lab).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/e2e/services.h"

namespace e2e {
namespace {

const char kUsage[] =
    "Available subcommands:\n\n"
    "generate-certificates: generates CA, server certificates and client certificates\n"
    "run: runs the vantor-writer application\n";

const char kRunUsage[] =
    "Usage of run:\n"
    "  -allow-disks names\n"
    "    \tComma-separated names of the only disks clients may acquire and write (for example\n"
    "    \tsdb,sdc); any other name is refused with 403. Empty: every disk.\n"
    "  -ca-cert string\n"
    "    \tvantor-writer x509 CA certificate path\n"
    "  -cert string\n"
    "    \tvantor-writer x509 server certificate path\n"
    "  -direct-reads\n"
    "    \tRead disks past the page cache (O_DIRECT) for their checksums (GET .../checksums)\n"
    "  -key string\n"
    "    \tvantor-writer x509 server certificate key path\n"
    "  -listen-port int\n"
    "    \tvantor-writer listen port (default 6677)\n";

const char kGenUsage[] =
    "Usage of generate-certificates:\n"
    "  -certificate-hosts string\n"
    "    \textra IPs/hostnames to add to the server certificate\n"
    "  -output-dir string\n"
    "    \tvantor-writer config dir\n";

ProgramResult Writer(const std::vector<std::string>& args) {
  return RunProgram(BinPath("vantor-writer"), args);
}

std::string OneLogMessage(const std::string& err) {
  std::vector<std::string> lines = Lines(err);
  if (lines.size() != 1) return "<" + std::to_string(lines.size()) + " lines: " + err + ">";
  std::string m;
  if (!LogMessage(lines[0], &m)) return "<no log prefix: " + err + ">";
  return m;
}

TEST(WriterCli, UsageAndFlags) {
  struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 1, kUsage, ""},
      {{"RUN"}, 1, kUsage, ""},
      {{"help"}, 1, kUsage, ""},
      {{"-h"}, 1, kUsage, ""},
      {{"gen-certs"}, 1, kUsage, ""},
      {{"run", "-h"}, 2, "", kRunUsage},
      {{"run", "--help"}, 2, "", kRunUsage},
      {{"generate-certificates", "-help"}, 2, "", kGenUsage},
      {{"run", "-bogus"},
       2,
       "",
       std::string("flag provided but not defined: -bogus\n") + kRunUsage},
      {{"run", "-listen-port", "abc"},
       2,
       "",
       std::string("invalid value \"abc\" for flag -listen-port: parse error\n") + kRunUsage},
      {{"run", "-cert"}, 2, "", std::string("flag needs an argument: -cert\n") + kRunUsage},
      // A list that names no disk is not "every disk"; the list is read
      // before any certificate.
      {{"run", "-allow-disks", " , "},
       2,
       "",
       std::string("invalid value \" , \" for flag -allow-disks: no name in the list\n") +
           kRunUsage},
      {{"run", "-allow-disks=sdb,/dev/sdc"},
       2,
       "",
       std::string("invalid value \"sdb,/dev/sdc\" for flag -allow-disks: invalid name "
                   "\"/dev/sdc\"\n") +
           kRunUsage},
      {{"generate-certificates", "-output-dir"},
       2,
       "",
       std::string("flag needs an argument: -output-dir\n") + kGenUsage},
  };
  for (const auto& c : cases) {
    std::string name =
        c.args.empty() ? "<none>" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    ProgramResult r = Writer(c.args);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
  }
}

TEST(WriterCli, RunConfigurationFailures) {
  Certs certs;
  ASSERT_TRUE(certs.ok());
  TempDir dir;
  std::ofstream(dir / "nocert.pem")
      << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  const std::string cert = certs / "srv-cert.pem", key = certs / "srv-key.pem",
                    ca = certs / "ca-cert.pem";
  struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"no cert flag",
       {"run", "-key", key, "-ca-cert", ca},
       "failed to get config: \"missing required certificate paths\""},
      {"no flags at all", {"run"}, "failed to get config: \"missing required certificate paths\""},
      {"missing CA file",
       {"run", "-cert", cert, "-key", key, "-ca-cert", dir / "missing.pem"},
       "failed to get config: \"open " + (dir / "missing.pem") + ": no such file or directory\""},
      // The key pair named here does not exist: it is not loaded, since
      // the CA file already fails.
      {"CA file without certificates",
       {"run", "-cert", dir / "nope.pem", "-key", key, "-ca-cert", dir / "nocert.pem"},
       "failed to get config: \"failed to parse CA cert\""},
  };
  for (const auto& c : cases) {
    ProgramResult r = Writer(c.args);
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(OneLogMessage(r.err), c.message) << c.what;
  }
  // A key pair that cannot be loaded: the loader's text inside the message.
  ProgramResult bad = Writer({"run", "-cert", dir / "nope.pem", "-key", key, "-ca-cert", ca});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(OneLogMessage(bad.err).rfind("failed to get config: \"", 0), 0u) << bad.err;
}

TEST(WriterCli, GenerateCertificates) {
  TempDir dir;
  ProgramResult missing = Writer({"generate-certificates"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(OneLogMessage(missing.err),
            "error generating certificates: \"output-dir is required\"");
  ProgramResult nodir = Writer({"generate-certificates", "-output-dir", dir / "nope"});
  EXPECT_EQ(nodir.status, 1);
  EXPECT_EQ(OneLogMessage(nodir.err),
            "error generating certificates: \"folder " + (dir / "nope") + " does not exist\"");

  // SIGINT (and SIGTERM) while the keys are being made change nothing.
  Child gen(BinPath("vantor-writer"), {"generate-certificates", "--output-dir=" + dir.path(),
                                       "-certificate-hosts", "10.0.0.5,gateway"});
  ASSERT_TRUE(gen.WaitSignalsBlocked());
  gen.Signal(SIGINT);
  gen.Signal(SIGTERM);
  EXPECT_EQ(gen.Wait(60s), 0) << gen.Stderr();
  EXPECT_EQ(gen.Stderr(), "");
  for (const char* f : {"ca-key.pem", "ca-cert.pem", "srv-key.pem", "srv-cert.pem",
                        "client-key.pem", "client-cert.pem"}) {
    struct stat st;
    ASSERT_EQ(stat((dir / f).c_str(), &st), 0) << f;
    EXPECT_GT(st.st_size, 0) << f;
    if (std::string(f).find("key") != std::string::npos) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  std::string srv = ReadWhole(dir / "srv-cert.pem");
  EXPECT_EQ(srv.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
}

}  // namespace
}  // namespace e2e
