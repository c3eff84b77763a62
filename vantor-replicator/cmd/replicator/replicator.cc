// The replicator program: "gen-certs" writes the mutual-TLS material, "run"
// checks the configuration, fills the volume registry, starts the
// checksumming machinery and serves the HTTPS API.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"
#include "platform/base/malloc.h"
#include "platform/base/namelist.h"
#include "platform/flag/flag.h"
#include "platform/http/metered.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/process/notify.h"
#include "platform/process/process.h"
#include "vantor-replicator/config/config.h"
#include "vantor-replicator/crypt/certificates.h"
#include "vantor-replicator/routers/routers.h"
#include "vantor-replicator/storage/checksum.h"
#include "vantor-replicator/storage/registry.h"
#include "vantor-replicator/storage/storage.h"
#include "vantor-replicator/worker/worker.h"

#if __has_include("vantor-replicator/cmd/replicator/init_registry.h")
#include "vantor-replicator/cmd/replicator/init_registry.h"
#define VANTOR_HAVE_INIT_REGISTRY 1
#endif

namespace {

constexpr char kSubcommands[] =
    "Available subcommands:\n"
    "\n"
    "gen-certs: generates CA, server certificates and client certificates\n"
    "run: runs the replicator application";

constexpr char kCertificateHostsUsage[] =
    "Extra hosts to set as DNS names/IP addresses in the certificate.\n"
    "Defaults to local IP addresses, hostname and localhost. This option\n"
    "is useful if the  worker instance has a floating IP through which\n"
    "you access it. Adding the floating IP to the certificate allows\n"
    "you to connect to the worker using that IP, without having to ignore\n"
    "certificate errors.";

constexpr char kStateFileUsage[] =
    "State file with valid json of all previous disks, along with chunk data.\n"
    "When loaded, the chunk size and hash algorithm will overwrite any default\n"
    "or explicit values passed in via command line to this application.\n"
    "This ensures that the same chunk size and hash algorithm is used,\n"
    "and therefore will not invalidate the chunk data in the state file\n"
    "itself, making a diff of current state and previous state possible.";

constexpr char kDisksUsage[] =
    "Comma-separated `names` of the only disks to export (for example sdb,sdc),\n"
    "also when watching devices. Empty: every disk.";

constexpr char kDirectReadsUsage[] =
    "Checksum disks past the page cache (O_DIRECT, two reads in flight) when the chunk\n"
    "size is a multiple of 4096 bytes and of the disk's sector size";

// The values of the "run" flags.
struct RunFlags {
  std::string caCert;
  std::string key;
  std::string cert;
  std::string stateFile;
  std::string hashMethod;
  int64_t chunkSize = 0;
  int64_t listenPort = 0;
  bool ignoreMounted = true;
  bool watchDevices = false;
  bool directReads = false;
  platform::NameList disks;  // empty: every disk
};

platform::Error generateCertificates(const std::string& outputDir, const std::string& extraHosts) {
  return replicator::crypt::GenerateCertificatesInDir(outputDir, extraHosts);
}

// The process's metrics beyond those its parts count themselves: the
// server's connections, the process, and each disk's checksumming progress.
void registerMetrics(const platform::http::ServerStats& stats) {
  platform::metrics::Registry& m = platform::metrics::Default();
  platform::http::RegisterServerStats(m, stats);
  platform::metrics::RegisterProcessCollectors(m);
  auto perDisk = [](int64_t replicator::storage::ChecksumStatus::*field) {
    return [field](platform::metrics::Emitter& e) {
      for (const auto& vol : replicator::storage::GetVolumeRegistry().List()) {
        e.Add({{"disk", vol->Name}}, static_cast<double>(vol->GetChecksumStatus().*field));
      }
    };
  };
  m.NewCollector("vantor_replicator_checksum_chunks_done",
                 "Chunks of the disk checksummed by its current or last run.",
                 platform::metrics::Type::kGauge,
                 perDisk(&replicator::storage::ChecksumStatus::CompletedChunks));
  m.NewCollector("vantor_replicator_checksum_chunks_total",
                 "Chunks of the disk a checksumming run covers (0 before its first run).",
                 platform::metrics::Type::kGauge,
                 perDisk(&replicator::storage::ChecksumStatus::TotalChunks));
}

[[noreturn]] void fatalWith(const char* what, const platform::Error& err) {
  platform::log::Fatalf("%s: %s", what, platform::Quote(err.message()).c_str());
}

// The "run" start-up, strictly in order; every failure ends the process.
int Run(const RunFlags& flags) {
  // 1. The configuration from the flags. The one Config of the process: the
  // storage package keeps a reference to it from step 3 on.
  static replicator::config::Config cfg;
  cfg.CaCrt = flags.caCert;
  cfg.SrvKey = flags.key;
  cfg.SrvCert = flags.cert;
  cfg.StateFile = flags.stateFile;
  cfg.HashAlgo = flags.hashMethod;
  cfg.ChunkSize = flags.chunkSize;
  cfg.ListenPort = flags.listenPort;

  // 2. Complete and check it.
  if (platform::Error err = cfg.Initialize()) fatalWith("failed to initialize config", err);

  // 3. Load the state file and keep the configuration.
  if (platform::Error err = replicator::storage::SetStorageConfig(cfg)) {
    fatalWith("failed to set storage config", err);
  }

  // 4. The TLS server configuration.
  auto tls_config = cfg.TLSConfig();
  if (!tls_config.ok()) fatalWith("Failed to create TLS config", tls_config.error());

  // 5. Fill the volume registry (and start the /dev watcher when asked).
  if (platform::Error err = initRegistry(flags.ignoreMounted, flags.watchDevices, flags.disks)) {
    fatalWith("Failed to initialize the block volume registry", err);
  }

  replicator::storage::SetDirectReads(flags.directReads);

  // 6. Start the hashing workers.
  replicator::worker::InitWorkers();

  // 7. Start the chunking loop as a background task; start-up does not wait.
  std::thread([] { replicator::worker::ChunkingLoop(); }).detach();

  // 8. The router.
  platform::http::Handler router = replicator::routers::GetRouter();

  // 9-11. Serve on every local address, IPv4 and IPv6, until serving fails.
  static platform::http::ServerStats stats;
  registerMetrics(stats);
  platform::http::ServerOptions options;
  options.stats = &stats;
  platform::http::Server server(platform::Sprintf(":%lld", static_cast<long long>(cfg.ListenPort)),
                                std::move(router), std::move(tls_config).value(), options);
  platform::Error err = server.Listen();
  if (!err) {
    // A service manager that waits for readiness learns it now.
    (void)platform::process::Notify("READY=1");
    err = server.Serve();
  }
  platform::log::Fatal(err.message());
}

}  // namespace

int main(int argc, char** argv) {
  platform::BoundMallocArenas();
  using platform::flag::FlagSet;

  // Both flag sets and all their flags exist before the arguments are read.
  FlagSet genCertsCommand("gen-certs");
  std::string* outputDir =
      genCertsCommand.String("output-dir", "", "vantor-replicator certificate output dir");
  std::string* certificateHosts =
      genCertsCommand.String("certificate-hosts", "", kCertificateHostsUsage);

  FlagSet runCommand("run");
  std::string* cert = runCommand.String("cert", "", "x509 server certificate path");
  std::string* key = runCommand.String("key", "", "x509 server certificate key path");
  std::string* caCert = runCommand.String("ca-cert", "", "x509 CA certificate path");
  std::string* stateFile = runCommand.String("state-file", "", kStateFileUsage);
  bool* ignoreMounted =
      runCommand.Bool("ignore-mounted-disks", true, "Exclude mounted disks from volume registry");
  int64_t* chunkSize = runCommand.Int64("chunk-size", replicator::config::kDefaultChunkSize,
                                        "Chunk size to use when checksumming disk");
  std::string* hashMethod =
      runCommand.String("hash-method", "sha256", "Default hash method to use {sha256|xxhash}");
  int64_t* listenPort = runCommand.Int("listen-port", replicator::config::kDefaultListenPort,
                                       "HTTPS port to listen on");
  std::string* disks = runCommand.String("disks", "", kDisksUsage);
  bool* watchDevices = runCommand.Bool(
      "watch-devices", false,
      "Watch for changes to devices and update block volume registry as disks appear/disappear");
  bool* directReads = runCommand.Bool("direct-reads", false, kDirectReadsUsage);

  if (argc < 2) {
    std::printf("%s\n", kSubcommands);
    return 1;
  }
  const std::string sub = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (sub == "run") {
    (void)runCommand.Parse(rest);  // exits on error
  } else if (sub == "gen-certs") {
    (void)genCertsCommand.Parse(rest);
  } else {
    std::printf("%s\n", kSubcommands);
    return 2;
  }

  if (genCertsCommand.Parsed()) {
    if (platform::Error err = generateCertificates(*outputDir, *certificateHosts)) {
      fatalWith("error generating certificates", err);
    }
    return 0;
  }

  // One descriptor per connection: the soft limit must not bound them.
  platform::process::RaiseOpenFileLimit();

  RunFlags flags;
  flags.caCert = *caCert;
  flags.key = *key;
  flags.cert = *cert;
  flags.stateFile = *stateFile;
  flags.hashMethod = *hashMethod;
  flags.chunkSize = *chunkSize;
  flags.listenPort = *listenPort;
  flags.ignoreMounted = *ignoreMounted;
  flags.watchDevices = *watchDevices;
  flags.directReads = *directReads;
  auto diskList = platform::NameList::Parse(*disks);
  if (!diskList.ok()) {
    // Reported as a flag error is.
    runCommand.Output() << "invalid value " << platform::Quote(*disks)
                        << " for flag -disks: " << diskList.error().message() << "\n";
    runCommand.Usage();
    return 2;
  }
  flags.disks = std::move(diskList).value();
  return Run(flags);
}
