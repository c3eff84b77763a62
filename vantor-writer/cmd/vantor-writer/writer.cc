// vantor-writer: the destination service. Clients acquire a disk under a
// token, write data into it at byte offsets over mutual-TLS HTTPS, and
// release it. "generate-certificates" writes the TLS material; "run" serves
// until SIGTERM or SIGINT, then stops the HTTP server (5 seconds of grace)
// and the write worker, which closes every acquired disk.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
#include "vantor-replicator/crypt/certificates.h"
#include "vantor-writer/config/config.h"
#include "vantor-writer/controllers/controllers.h"
#include "vantor-writer/routers/routers.h"
#include "vantor-writer/storage/storage.h"

namespace {

constexpr const char* kUsage =
    "Available subcommands:\n\n"
    "generate-certificates: generates CA, server certificates and client certificates\n"
    "run: runs the vantor-writer application";

platform::Error generateCertificates(const std::string& outputDir, const std::string& extraHosts) {
  return replicator::crypt::GenerateCertificatesInDir(outputDir, extraHosts);
}

// Ends the process the way a stopped Go program does: output flushed, no
// destructors (request tasks may still be running).
[[noreturn]] void exitNow(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

int run(const std::string& cert, const std::string& key, const std::string& caCert, int64_t port,
        const platform::NameList& allowDisks, bool directReads, const sigset_t& signals) {
  auto cfg = writer::config::NewConfig(cert, key, caCert, port);
  if (!cfg.ok()) {
    platform::log::Fatalf("failed to get config: %s",
                          platform::Quote(cfg.error().message()).c_str());
  }

  writer::storage::WorkerOptions workerOptions;
  workerOptions.direct_reads = directReads;
  std::unique_ptr<writer::storage::WriterWorker> worker =
      writer::storage::NewWriterWorker(workerOptions);
  (void)worker->Start();

  writer::controllers::DiskHandlers handlers;
  handlers.Worker = worker.get();
  handlers.AllowedDisks = allowDisks;
  platform::http::Router router = writer::routers::GetRouter(handlers);

  static platform::http::ServerStats stats;
  platform::http::RegisterServerStats(platform::metrics::Default(), stats);
  platform::metrics::RegisterProcessCollectors(platform::metrics::Default());
  platform::http::ServerOptions options;
  options.stats = &stats;
  platform::http::Server srv(cfg->BindAddress(), router, cfg->TLSConfig(), options);
  std::atomic<bool> shutting_down{false};
  std::thread serving([&] {
    platform::Error err = srv.Listen();
    if (!err) {
      // A service manager that waits for readiness learns it now.
      (void)platform::process::Notify("READY=1");
      err = srv.Serve();
    }
    if (shutting_down.load() || platform::http::Server::IsServerClosed(err)) return;
    platform::log::Fatal(err.message());
  });

  // The first SIGTERM or SIGINT begins the shutdown; later ones stay
  // blocked and pending, so they are not acted upon.
  int sig = 0;
  sigwait(&signals, &sig);

  shutting_down = true;
  (void)platform::process::Notify("STOPPING=1");
  platform::log::Print("shutting down http server");
  platform::Error err = srv.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (err) {
    platform::log::Printf("failed to shutdown web server: %s",
                          platform::Quote(err.message()).c_str());
  }
  platform::log::Print("shutting down writer worker");
  if (platform::Error stop = worker->Stop()) platform::log::Fatal(stop.message());
  serving.detach();
  exitNow(0);
}

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM and SIGINT are taken over before anything else, and before any
  // thread starts so that every thread inherits the mask: from here on they
  // only reach the main task's sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Bodies are held in blocks of a MiB, allocated on one task and freed on
  // another: map each one of its own, so that freeing returns it to the
  // system instead of leaving it in the allocating task's arena.
  mallopt(M_MMAP_THRESHOLD, 512 << 10);
  platform::BoundMallocArenas();

  using platform::flag::FlagSet;
  FlagSet generateCertificatesCommand("generate-certificates");
  std::string* outputDir =
      generateCertificatesCommand.String("output-dir", "", "vantor-writer config dir");
  std::string* certificateHosts = generateCertificatesCommand.String(
      "certificate-hosts", "", "extra IPs/hostnames to add to the server certificate");

  FlagSet runCommand("run");
  std::string* allowDisks = runCommand.String(
      "allow-disks", "",
      "Comma-separated `names` of the only disks clients may acquire and write (for example\n"
      "sdb,sdc); any other name is refused with 403. Empty: every disk.");
  int64_t* listenPort = runCommand.Int("listen-port", 6677, "vantor-writer listen port");
  std::string* cert = runCommand.String("cert", "", "vantor-writer x509 server certificate path");
  std::string* key = runCommand.String("key", "", "vantor-writer x509 server certificate key path");
  std::string* caCert = runCommand.String("ca-cert", "", "vantor-writer x509 CA certificate path");
  bool* directReads = runCommand.Bool(
      "direct-reads", false,
      "Read disks past the page cache (O_DIRECT) for their checksums (GET .../checksums)");

  if (argc < 2) {
    std::printf("%s\n", kUsage);
    exitNow(1);
  }
  const std::string sub = argv[1];
  const std::vector<std::string> rest(argv + 2, argv + argc);
  if (sub == "run") {
    (void)runCommand.Parse(rest);  // exits with status 2 on a flag error or help
    auto allowList = platform::NameList::Parse(*allowDisks);
    if (!allowList.ok()) {
      // Reported as a flag error is.
      runCommand.Output() << "invalid value " << platform::Quote(*allowDisks)
                          << " for flag -allow-disks: " << allowList.error().message() << "\n";
      runCommand.Usage();
      exitNow(2);
    }
    // One descriptor per connection: the soft limit must not bound them.
    platform::process::RaiseOpenFileLimit();
    return run(*cert, *key, *caCert, *listenPort, allowList.value(), *directReads, signals);
  }
  if (sub == "generate-certificates") {
    (void)generateCertificatesCommand.Parse(rest);
    if (platform::Error err = generateCertificates(*outputDir, *certificateHosts)) {
      platform::log::Fatalf("error generating certificates: %s",
                            platform::Quote(err.message()).c_str());
    }
    exitNow(0);
  }
  std::printf("%s\n", kUsage);
  exitNow(1);
}
