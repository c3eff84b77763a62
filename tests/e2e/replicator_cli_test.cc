// The replicator's command line as a user sees it: texts on standard output
// and standard error, byte for byte, and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using e2e::RunProgram;

// Runs the replicator binary with many argument lists and compares its exit status, standard
// output and standard error with literal texts. The tests are mostly tables of cases passed
// through RunProgram, with the arguments printed as the label of a failing case. The subcommand
// list is expected on standard output with status 1 or 2, and flag usage on standard error with
// status 2. Errors found after the flags have parsed go through ExpectFatalLine, which wants
// status 1 and a single log line. Any change to the help or error wording has to be made in these
// texts as well.
const std::string kSubcommands =
    "Available subcommands:\n"
    "\n"
    "gen-certs: generates CA, server certificates and client certificates\n"
    "run: runs the replicator application\n";

// Flags stand in alphabetical order, and those that take a value show a word for it after the
// name. The last description is split over two adjacent literals that the compiler joins, so "as
// disks appear/disappear" is expected on one output line.
const std::string kRunUsage =
    "Usage of run:\n"
    "  -ca-cert string\n"
    "    \tx509 CA certificate path\n"
    "  -cert string\n"
    "    \tx509 server certificate path\n"
    "  -chunk-size int\n"
    "    \tChunk size to use when checksumming disk (default 10485760)\n"
    "  -direct-reads\n"
    "    \tChecksum disks past the page cache (O_DIRECT, two reads in flight) when the chunk\n"
    "    \tsize is a multiple of 4096 bytes and of the disk's sector size\n"
    "  -disks names\n"
    "    \tComma-separated names of the only disks to export (for example sdb,sdc),\n"
    "    \talso when watching devices. Empty: every disk.\n"
    "  -hash-method string\n"
    "    \tDefault hash method to use {sha256|xxhash} (default \"sha256\")\n"
    "  -ignore-mounted-disks\n"
    "    \tExclude mounted disks from volume registry (default true)\n"
    "  -key string\n"
    "    \tx509 server certificate key path\n"
    "  -listen-port int\n"
    "    \tHTTPS port to listen on (default 4433)\n"
    "  -state-file string\n"
    "    \tState file with valid json of all previous disks, along with chunk data.\n"
    "    \tWhen loaded, the chunk size and hash algorithm will overwrite any default\n"
    "    \tor explicit values passed in via command line to this application.\n"
    "    \tThis ensures that the same chunk size and hash algorithm is used,\n"
    "    \tand therefore will not invalidate the chunk data in the state file\n"
    "    \titself, making a diff of current state and previous state possible.\n"
    "  -watch-devices\n"
    "    \tWatch for changes to devices and update block volume registry as disks "
    "appear/disappear\n";

const std::string kGenCertsUsage =
    "Usage of gen-certs:\n"
    "  -certificate-hosts string\n"
    "    \tExtra hosts to set as DNS names/IP addresses in the certificate.\n"
    "    \tDefaults to local IP addresses, hostname and localhost. This option\n"
    "    \tis useful if the  worker instance has a floating IP through which\n"
    "    \tyou access it. Adding the floating IP to the certificate allows\n"
    "    \tyou to connect to the worker using that IP, without having to ignore\n"
    "    \tcertificate errors.\n"
    "  -output-dir string\n"
    "    \tvantor-replicator certificate output dir\n";

std::string Replicator() { return e2e::BinPath("replicator"); }

// Checks that err is exactly one process log line with this message.
void ExpectFatalLine(const e2e::ProgramResult& r, const std::string& message,
                     const std::string& label) {
  // The EXPECT checks let the rest run, so a wrong status or stray output is reported together
  // with the message mismatch.
  EXPECT_EQ(r.status, 1) << label;
  EXPECT_EQ(r.out, "") << label;
  auto lines = e2e::Lines(r.err);
  // Must stay an ASSERT, because lines[0] is read below. It returns from this helper only, so a
  // caller's loop still goes on to its next case.
  ASSERT_EQ(lines.size(), 1u) << label << ": " << r.err;
  EXPECT_EQ(r.err.back(), '\n') << label;
  std::string got;
  // Only the text that LogMessage extracts is compared, since the date and time in front of it
  // differ from run to run.
  ASSERT_TRUE(e2e::LogMessage(lines[0], &got)) << label;
  EXPECT_EQ(got, message) << label;
}

// Running without arguments exits 1, while an unrecognised first argument exits 2, yet both print
// the same list. The name must match exactly: another case, a shortened "gen-cert", a trailing
// space and an empty string are all refused.
TEST(ReplicatorCliTest, SubcommandSelection) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 1},
      {{"help"}, 2},
      {{"RUN"}, 2},
      {{"Run"}, 2},
      {{"gen-cert"}, 2},
      {{"-h"}, 2},
      {{""}, 2},
      {{"run "}, 2},
      // Flags before the sub-command make the first argument unrecognised.
      {{"-cert", "x", "run"}, 2},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(Replicator(), c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.out, kSubcommands) << label;
    EXPECT_EQ(r.err, "") << label;
  }
}

// Asking for help counts as status 2, with the usage on standard error rather than standard
// output. Parsing stops at the help flag, so the undefined -nope after -h goes unreported, and
// "-help=false" still prints the usage.
TEST(ReplicatorCliTest, HelpPrintsTheUsageAndExitsTwo) {
  const struct {
    std::vector<std::string> args;
    const std::string& usage;
  } cases[] = {
      {{"run", "-h"}, kRunUsage},
      {{"run", "--help"}, kRunUsage},
      {{"run", "-help=false"}, kRunUsage},
      {{"run", "-chunk-size", "1", "-h", "-nope"}, kRunUsage},
      {{"gen-certs", "-help"}, kGenCertsUsage},
      {{"gen-certs", "--h"}, kGenCertsUsage},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(Replicator(), c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.usage) << label;
  }
}

// Each subcommand has its own flag set: -output-dir is undefined for run, and -cert for gen-certs.
// A number can fail in two ways: "10M" is not an integer at all, while twenty nines are well
// formed but exceed the 64-bit maximum of 9223372036854775807.
TEST(ReplicatorCliTest, FlagErrorsPrintTheErrorAndUsage) {
  const struct {
    std::vector<std::string> args;
    // Held without its newline, which the loop adds before the usage text.
    std::string error;
    const std::string& usage;
  } cases[] = {
      {{"run", "-nope"}, "flag provided but not defined: -nope", kRunUsage},
      {{"run", "-output-dir", "x"}, "flag provided but not defined: -output-dir", kRunUsage},
      {{"run", "-chunk-size"}, "flag needs an argument: -chunk-size", kRunUsage},
      {{"run", "-chunk-size", "10M"},
       "invalid value \"10M\" for flag -chunk-size: parse error",
       kRunUsage},
      {{"run", "-listen-port=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -listen-port: value out of range",
       kRunUsage},
      {{"run", "-ignore-mounted-disks=no"},
       "invalid boolean value \"no\" for -ignore-mounted-disks: parse error",
       kRunUsage},
      {{"run", "---cert", "x"}, "bad flag syntax: ---cert", kRunUsage},
      // A list that names no disk is not "every disk".
      {{"run", "-disks", ","},
       "invalid value \",\" for flag -disks: no name in the list",
       kRunUsage},
      {{"run", "-disks= , "},
       "invalid value \" , \" for flag -disks: no name in the list",
       kRunUsage},
      {{"run", "-disks", "sdb,.."},
       "invalid value \"sdb,..\" for flag -disks: invalid name \"..\"",
       kRunUsage},
      {{"gen-certs", "-output-dir"}, "flag needs an argument: -output-dir", kGenCertsUsage},
      {{"gen-certs", "-cert", "x"}, "flag provided but not defined: -cert", kGenCertsUsage},
  };
  for (const auto& c : cases) {
    auto r = RunProgram(Replicator(), c.args);
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 2) << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_EQ(r.err, c.error + "\n" + c.usage) << label;
  }
}

// These command lines parse, so the errors end in status 1 and a log line without the usage text.
// An empty "-ca-cert=" is treated like an absent one.
TEST(ReplicatorCliTest, ConfigurationErrorsAreFatal) {
  e2e::TempDir dir;
  // Never created, so opening it would give a different error. The cases that pass it therefore
  // also show that the values are checked before these files matter.
  const std::string missing = dir / "missing";
  const std::vector<std::string> files = {"-cert", missing, "-key", missing, "-ca-cert", missing};
  // Puts the extra flags after "run" and the three required file flags, so that a case gets past
  // the "are required" check and fails on its own value.
  auto with_files = [&](std::vector<std::string> extra) {
    std::vector<std::string> a{"run"};
    a.insert(a.end(), files.begin(), files.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const struct {
    std::vector<std::string> args;
    // The program logs the error in quotes with inner quotes and tabs escaped, and the C++ literal
    // escapes that again: the argument say "hi" plus a tab is logged with \" and \t, written here
    // as \\\" and \\t. For the size limit, 0x40000001 is 1073741825, one above the maximum, and is
    // reported in decimal.
    std::string message;
  } cases[] = {
      {{"run"}, "failed to initialize config: \"-cert, -key and -ca-cert are required\""},
      {{"run", "-cert", "c", "-key", "k"},
       "failed to initialize config: \"-cert, -key and -ca-cert are required\""},
      {{"run", "-cert", "c", "-key", "k", "-ca-cert="},
       "failed to initialize config: \"-cert, -key and -ca-cert are required\""},
      // The hash method is checked before any file is read.
      {with_files({"-hash-method", "md5", "-state-file", missing}),
       "failed to initialize config: \"selected hash method (md5) is not supported\""},
      {with_files({"-hash-method", "SHA256"}),
       "failed to initialize config: \"selected hash method (SHA256) is not supported\""},
      {with_files({"-hash-method", "say \"hi\"\t"}),
       "failed to initialize config: \"selected hash method (say \\\"hi\\\"\\t) is not "
       "supported\""},
      {with_files({"-chunk-size", "-1"}),
       "failed to initialize config: \"chunk size -1 is out of range (1 to 1073741824 bytes)\""},
      {with_files({"-chunk-size", "0x40000001"}),
       "failed to initialize config: \"chunk size 1073741825 is out of range (1 to 1073741824 "
       "bytes)\""},
  };
  for (const auto& c : cases) {
    ExpectFatalLine(RunProgram(Replicator(), c.args), c.message, ::testing::PrintToString(c.args));
  }
}

// The certificate and key paths are missing in both cases, yet the second case expects the
// complaint about the root certificate, so the CA file has to be dealt with first.
TEST(ReplicatorCliTest, TLSConfigurationErrorsAreFatal) {
  e2e::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(dir / "empty-ca.pem") << "no certificate in here\n";
  const std::string missing = dir / "missing";
  // Zero values behave as the defaults, so start-up gets as far as TLS.
  const std::vector<std::string> defaults = {"-hash-method", "", "-chunk-size", "0",
                                             "-listen-port", "0"};
  const struct {
    std::string ca;
    std::string message;
  } cases[] = {
      {missing, "Failed to create TLS config: \"open " + missing + ": no such file or directory\""},
      {dir / "empty-ca.pem", "Failed to create TLS config: \"failed to parse root certificate\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"run", "-cert", missing, "-key", missing, "-ca-cert", c.ca};
    args.insert(args.end(), defaults.begin(), defaults.end());
    ExpectFatalLine(RunProgram(Replicator(), args), c.message, c.ca);
  }
}

// The state file is loaded before the CA file is read.
TEST(ReplicatorCliTest, MissingStateFileIsReportedBeforeMissingCA) {
  e2e::TempDir dir;
  const std::string missing = dir / "missing";
  // Named differently from the other missing path, so the expected message tells which file was
  // opened first.
  const std::string state = dir / "state.json";
  auto r = RunProgram(Replicator(), {"run", "-cert", missing, "-key", missing, "-ca-cert", missing,
                                     "-state-file", state});
  // Stops at once on a wrong status, printing the log, and leaves standard output unchecked,
  // unlike ExpectFatalLine.
  ASSERT_EQ(r.status, 1) << r.err;
  auto lines = e2e::Lines(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  std::string got;
  ASSERT_TRUE(e2e::LogMessage(lines[0], &got));
  EXPECT_EQ(got, "failed to set storage config: \"open " + state + ": no such file or directory\"");
}

TEST(ReplicatorCliTest, GenCerts) {
  e2e::TempDir dir;
  // Flag parsing ends at the first argument that is not a flag, so "ignored" keeps the undefined
  // -nope from being an error. The host list mixes a DNS name and an IP address.
  auto r = RunProgram(Replicator(), {"gen-certs", "-output-dir", dir.path(), "-certificate-hosts",
                                     "replica.example,10.9.8.7", "ignored", "-nope"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  for (const char* name : {"ca-key.pem", "ca-cert.pem", "srv-key.pem", "srv-cert.pem",
                           "client-key.pem", "client-cert.pem"}) {
    // The structure is uninitialised until stat succeeds, so the ASSERT has to come before the
    // size is read. Only presence and a size above zero are checked, not the contents.
    struct stat st;
    ASSERT_EQ(stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_GT(st.st_size, 0) << name;
  }

  // Leaving out -output-dir altogether is a fatal error with status 1, whereas giving the flag
  // without a value is a parse error with status 2. The second case shows that a missing output
  // folder is refused rather than created.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } failures[] = {
      {{"gen-certs"}, "error generating certificates: \"output-dir is required\""},
      {{"gen-certs", "-output-dir", dir / "nope"},
       "error generating certificates: \"folder " + (dir / "nope") + " does not exist\""},
  };
  for (const auto& c : failures) {
    ExpectFatalLine(RunProgram(Replicator(), c.args), c.message, ::testing::PrintToString(c.args));
  }
}

}  // namespace
