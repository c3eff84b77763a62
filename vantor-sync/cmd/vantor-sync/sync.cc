// vantor-sync: the client that copies disks from a replicator to a
// vantor-writer, verifying every chunk end to end. "replicate" copies;
// "verify" compares both sides without writing; "status" shows the
// source's disks.
#include "vantor-sync/sync/sync.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/flag/flag.h"
#include "platform/log/log.h"
#include "vantor-sync/progress/progress.h"
#include "vantor-sync/sync/api.h"

namespace {

constexpr const char* kUsage =
    "Available subcommands:\n\n"
    "replicate: copies disks from a replicator to a vantor-writer, verifying every chunk\n"
    "verify: compares the source's checksums with the destination's, writing nothing\n"
    "status: shows the source's disks and their checksumming";

// Raised by the signal handler and handed by reference to Replicate and Verify, which can poll it
// while they work. A counter rather than a flag lets them tell a second Ctrl-C from the first. It
// is atomic because a handler can interrupt a thread at any instruction, so it may not take a lock
// or touch ordinary shared data.
std::atomic<int> g_signals{0};
std::atomic<int> g_last_signal{0};

void onSignal(int sig) {
  // The number is stored before the count goes up, so code that sees a count above zero also finds
  // the number of a signal that has arrived. In the other order it could briefly read 0.
  g_last_signal.store(sig);
  g_signals.fetch_add(1);
}

// Called once the flags have passed their checks, so until then Ctrl-C still ends the process in
// the default way. From here on SIGINT and SIGTERM only change the two counters, and stopping is
// up to the code that reads them.
void installSignals() {
  // The braces zero sa_flags, so SA_RESTART is not set: a blocking call such as read can return
  // EINTR when a signal arrives, and loops around such calls have to allow for that.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a connection or pipe whose other end has closed then fails with EPIPE, an ordinary
  // error to report, instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

// Callers rely on this never returning: they go straight on to use the value just checked, such as
// the parsed disk specs, with no else branch. std::exit does not run the destructors of the
// callers' local objects.
[[noreturn]] void usageError(platform::flag::FlagSet& fs, const std::string& msg) {
  std::cerr << msg << "\n";
  fs.Usage();
  std::exit(2);
}

// The flags of the commands that read both sides: the two services, the
// TLS files, the disks and the token.
struct Endpoints {
  // Pointers, because endpointFlags registers the flags before Parse has filled in their values.
  // Read them only after Parse and while the FlagSet is still in scope.
  std::string *source, *dest, *ca, *cert, *key, *token;
  std::vector<std::string>* disks;
};

// Shared by replicate and verify so that both spell these flags alike. Only the help for -disk and
// -token differs, since the two commands use the disks and choose a default token differently.
Endpoints endpointFlags(platform::flag::FlagSet& fs, const char* disk_help,
                        const char* token_help) {
  Endpoints e;
  e.source = fs.String("source", "", "`URL` of the replicator (https://host:4433)");
  e.dest = fs.String("destination", "", "`URL` of the vantor-writer (https://host:6677)");
  e.ca = fs.String("ca-cert", "", "CA certificate `file` the services' certificates chain to");
  e.cert = fs.String("cert", "", "client certificate `file` (PEM)");
  e.key = fs.String("key", "", "client private key `file` (PEM)");
  e.disks = fs.StringList("disk", disk_help);
  e.token = fs.String("token", "", token_help);
  return e;
}

// The endpoints' values checked (a usage error exits with status 2).
struct Checked {
  std::vector<vsync::sync::DiskSpec> disks;
  vsync::client::TlsFiles tls;
};
// Must run after fs.Parse. The checks go from stray arguments to missing flags, disk specs and
// URLs, and the first that fails ends the process, so a caller that gets a result can use it
// without further tests.
Checked checkEndpoints(platform::flag::FlagSet& fs, const Endpoints& e) {
  if (!fs.Args().empty()) usageError(fs, "unexpected argument " + fs.Args().front());
  if (e.source->empty() || e.dest->empty() || e.ca->empty() || e.cert->empty() || e.key->empty()) {
    usageError(fs, "-source, -destination, -ca-cert, -cert and -key are required");
  }
  auto specs = vsync::sync::ParseDiskSpecs(*e.disks);
  if (!specs.ok()) usageError(fs, specs.error().message());
  for (const std::string* u : {e.source, e.dest}) {
    if (u->rfind("https://", 0) != 0) usageError(fs, "URL " + *u + " must begin with https://");
  }
  return {std::move(*specs), {*e.ca, *e.cert, *e.key}};
}

// Registers the flags, parses and checks them, and only then fills the options and starts the
// copy, so a usage error is reported before Replicate is called. The exit status is whatever
// Replicate decided.
int replicate(const std::vector<std::string>& args) {
  platform::flag::FlagSet fs("replicate");
  Endpoints e = endpointFlags(
      fs, "disk to copy: `name` (sdb) or source:destination (sdb:sdc); repeatable",
      "write token to hold the destination disks with (when empty: the journal's, else random)");
  auto* parallelism = fs.Int("parallelism", 8, "chunks in flight at once");
  auto* compression =
      fs.String("compression", "adaptive",
                "transfer encoding: adaptive (gzip where a chunk shrinks), gzip or none");
  auto* skip_zeros = fs.Bool("skip-zeros", false,
                             "leave out all-zero chunks (only when the destination holds zeros)");
  auto* journal = fs.String(
      "journal", "", "journal `file`: records every chunk done, so a run started again resumes");
  auto* state_out = fs.String("state-out", "",
                              "`file` to write the source's disk records to after a complete copy, "
                              "as the replicator's next state file");
  auto* progress = fs.String("progress", "auto", "progress display: auto, plain, json or none");
  auto* trust = fs.Bool("trust-source-changes", false,
                        "copy the chunks the source's changes name, without reading the "
                        "destination (for a destination too slow to read)");
  auto* verify = fs.Bool("verify", false,
                         "after the copy, compare the destination's checksums with the source's");
  (void)fs.Parse(args);  // exits with status 2 on a flag error or help
  Checked c = checkEndpoints(fs, e);
  // Checked before the cast to int further down, which therefore cannot lose any part of the
  // value.
  if (*parallelism < 1 || *parallelism > 256) usageError(fs, "-parallelism must be 1 to 256");
  if (*compression != "adaptive" && *compression != "gzip" && *compression != "none")
    usageError(fs, "-compression must be adaptive, gzip or none");
  // Descriptor 2 is stderr, so whether it is a terminal can affect the display chosen, while
  // redirecting stdout alone cannot.
  auto mode = vsync::progress::ParseMode(*progress, isatty(2) == 1);
  if (!mode.ok()) usageError(fs, mode.error().message());
  vsync::sync::ReplicateOptions o;
  o.source_url = *e.source;
  o.dest_url = *e.dest;
  o.tls = std::move(c.tls);
  o.disks = std::move(c.disks);
  // A random token looks like any other once stored, so token_given records whether the user chose
  // it. Replicate needs that to let a journal's token go before a random one, as the flag's help
  // promises.
  o.token = e.token->empty() ? vsync::sync::RandomToken() : *e.token;
  o.token_given = !e.token->empty();
  o.parallelism = static_cast<int>(*parallelism);
  // Two booleans carry the three settings: adaptive gives gzip and adaptive both true, gzip gives
  // true and false, and none gives false and false.
  o.gzip = *compression != "none";
  o.adaptive = *compression == "adaptive";
  o.skip_zeros = *skip_zeros;
  o.journal_path = *journal;
  o.state_out = *state_out;
  o.progress = *mode;
  o.trust_source_changes = *trust;
  o.verify = *verify;
  installSignals();
  auto r = vsync::sync::Replicate(o, g_signals, g_last_signal, std::cout);
  return r.exit_status;
}

// Follows the same order as replicate: parse, check, fill the options, install the handlers.
// Verify is given the signal count but not the number of the last signal.
int verify(const std::vector<std::string>& args) {
  platform::flag::FlagSet fs("verify");
  Endpoints e = endpointFlags(
      fs, "disk to compare: `name` (sdb) or source:destination (sdb:sdc); repeatable",
      "token to hold the destination disks with while they are read (when empty: random)");
  auto* json = fs.Bool("json", false, "print the result as one JSON object");
  (void)fs.Parse(args);
  Checked c = checkEndpoints(fs, e);
  vsync::sync::VerifyOptions o;
  o.source_url = *e.source;
  o.dest_url = *e.dest;
  o.tls = std::move(c.tls);
  o.disks = std::move(c.disks);
  o.token = e.token->empty() ? vsync::sync::RandomToken() : *e.token;
  o.token_given = !e.token->empty();
  o.json = *json;
  installSignals();
  return vsync::sync::Verify(o, g_signals, std::cout);
}

// Registers its own flags instead of calling endpointFlags, because it talks to the source alone
// and has no destination, disk or token to ask for. No handlers are installed, so Ctrl-C ends it
// at once.
int status(const std::vector<std::string>& args) {
  platform::flag::FlagSet fs("status");
  auto* source = fs.String("source", "", "`URL` of the replicator (https://host:4433)");
  auto* ca = fs.String("ca-cert", "", "CA certificate `file` the service's certificate chains to");
  auto* cert = fs.String("cert", "", "client certificate `file` (PEM)");
  auto* key = fs.String("key", "", "client private key `file` (PEM)");
  (void)fs.Parse(args);
  if (!fs.Args().empty()) usageError(fs, "unexpected argument " + fs.Args().front());
  if (source->empty() || ca->empty() || cert->empty() || key->empty()) {
    usageError(fs, "-source, -ca-cert, -cert and -key are required");
  }
  return vsync::sync::Status(*source, {*ca, *cert, *key}, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  // Chunk buffers are large and short-lived: map each one of its own, so
  // that freeing returns it to the system and only bytes received count.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  if (argc < 2) {
    std::printf("%s\n", kUsage);
    return 2;
  }
  // Starts as the usage status, so an unknown subcommand prints the help and returns 2 just as a
  // missing one does.
  int rc = 2;
  try {
    const std::string sub = argv[1];
    // With argc at least 2 the range is valid. For a bare "vantor-sync status" both ends are argv
    // + 2 and the list is empty.
    const std::vector<std::string> rest(argv + 2, argv + argc);
    if (sub == "replicate") {
      rc = replicate(rest);
    } else if (sub == "verify") {
      rc = verify(rest);
    } else if (sub == "status") {
      rc = status(rest);
    } else {
      std::printf("%s\n", kUsage);
    }
  } catch (const std::exception& e) {
    // Library exceptions are caught where they are thrown; this is the
    // last resort (an allocation that failed, say): a message, not an abort.
    std::fflush(stdout);
    std::fprintf(stderr, "vantor-sync: %s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  return rc;
}
