// Linked into every test binary. Tests talk TLS over sockets through
// libraries that write with write(2) (OpenSSL under libcurl with
// CURLOPT_NOSIGNAL, bare SSL clients); a peer that closes first must fail
// that write with EPIPE, not end the test binary with SIGPIPE.
#include <csignal>

namespace {

const bool kSigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

}  // namespace
