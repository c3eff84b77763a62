// A small server for the HTTPS benchmark: the platform's server with mutual
// TLS serving one file with ServeContent (as the disk read endpoint does),
// plain at /file and gzip-compressed on request at /gz, and a short JSON
// answer at /small.
//
//   https_bench_server PORT CA_CERT SRV_CERT SRV_KEY FILE
//
// Runs until SIGTERM or SIGINT, then prints its peak RSS in KiB on stdout.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/base/malloc.h"
#include "platform/http/gzip.h"
#include "platform/http/servecontent.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/tls/tls.h"

namespace http = platform::http;

namespace {

long PeakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the services do.
  platform::BoundMallocArenas();
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s PORT CA_CERT SRV_CERT SRV_KEY FILE\n", argv[0]);
    return 2;
  }
  std::string file = argv[5];
  auto cfg =
      platform::tls::NewServerConfig(argv[2], argv[3], argv[4], "failed to parse root certificate");
  if (!cfg.ok()) platform::log::Fatal(cfg.error().message());

  http::Handler serve_file = [file](http::ResponseWriter& w, http::Request& r) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      http::Error(w, std::strerror(errno), 500);
      return;
    }
    http::FdReadSeeker content(fd);
    http::ServeContent(w, r, "", content);
    close(fd);
  };
  http::Handler gz = http::Gzip(serve_file);
  http::Handler handler = [&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/file") return serve_file(w, r);
    if (r.path == "/gz") return gz(w, r);
    if (r.path == "/small") {
      w.header().Set("Content-Type", "application/json");
      w.Write("{\"name\":\"sdb\",\"size\":10737418240,\"chunks\":1024}\n");
      return;
    }
    http::NotFound(w, r);
  };

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  http::Server server(std::string(":") + argv[1], handler, cfg.value());
  platform::Error err;
  std::thread serving([&] { err = server.ListenAndServeTLS(); });
  int sig = 0;
  sigwait(&set, &sig);
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  serving.join();
  if (!http::Server::IsServerClosed(err)) platform::log::Fatal(err.message());
  std::printf("%ld\n", PeakRssKiB());
  return 0;
}
