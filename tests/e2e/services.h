// Helpers for end-to-end tests of the services: certificates from a program's
// own sub-command, the program running as a child process with its output in
// files, and a libcurl client presenting the client certificate over
// HTTP/1.1 or HTTP/2.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e.h"

namespace e2e {

using namespace std::chrono_literals;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP port free for a service to listen on (bound on every address and
// released). It is drawn at random below the kernel's ephemeral range
// (net.ipv4.ip_local_port_range, 32768 and up here), so that no client
// connection, of this test or another on the machine, is given it as its own
// port between this call and the service's bind; the draw keeps tests that
// run at once apart.
inline int FreePort() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);  // IPv4 too
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (free) return port;
  }
  // No IPv6, or nothing free in the range: the kernel's choice.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

// The six files of "generate-certificates" in a directory of their own.
class Certs {
 public:
  Certs() {
    auto r = RunProgram(BinPath("vantor-writer"),
                        {"generate-certificates", "--output-dir", dir_.path()});
    ok_ = r.status == 0;
    if (!ok_) ADD_FAILURE() << "generate-certificates: " << r.err;
  }
  bool ok() const { return ok_; }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  std::string dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  bool ok_ = false;
};

// A program started in the background, standard output and error going to
// files; killed (SIGKILL) if still running when the object goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args) {
    out_ = dir_ / "stdout";
    err_ = dir_ / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
      int in = open("/dev/null", O_RDONLY);
      int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(o, 1);
      dup2(e, 2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void Signal(int sig) const {
    if (pid_ > 0 && status_ < 0) kill(pid_, sig);
  }
  // The exit status (128 + signal when killed), or -1 if still running at
  // the deadline.
  int Wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status_ < 0) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  // Waits until the program has blocked SIGINT and SIGTERM (its first
  // step), so that a signal sent now is its to handle.
  bool WaitSignalsBlocked(std::chrono::milliseconds timeout = 10s) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
      for (std::string l; std::getline(in, l);) {
        if (l.rfind("SigBlk:", 0) == 0) {
          unsigned long long mask = std::stoull(l.substr(7), nullptr, 16);
          const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
          if ((mask & want) == want) return true;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  std::string Stdout() const { return ReadWhole(out_); }
  std::string Stderr() const { return ReadWhole(err_); }
  // The process log messages so far (date and time cut off), without the
  // HTTP layer's connection-level lines ("http: TLS handshake error ...",
  // which readiness probes cause).
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> out;
    for (const std::string& l : Lines(Stderr())) {
      std::string m;
      if (LogMessage(l, &m) && m.rfind("http: ", 0) != 0) out.push_back(m);
    }
    return out;
  }

 private:
  TempDir dir_;
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = -1;
};

struct Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string http_version;                    // "1.1" or "2"
  CURLcode code = CURLE_OK;
  std::string error;
};

enum class Proto { kH1, kH2 };
inline const char* ProtoName(Proto p) { return p == Proto::kH1 ? "HTTP/1.1" : "HTTP/2"; }

// Feeds a request body: called for up to max bytes into buf; returns the
// count, 0 at the end. It may sleep to pace the upload.
using BodySource = std::function<size_t(char* buf, size_t max)>;

// One libcurl client with the client certificate; a connection is reused
// across requests made with the same Client.
class Client {
 public:
  Client(const Certs& certs, int port, Proto proto, bool with_cert = true)
      : certs_(certs), port_(port), proto_(proto), with_cert_(with_cert) {
    curl_ = curl_easy_init();
  }
  ~Client() { curl_easy_cleanup(curl_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connections come from this address ("127.0.0.2"); the system's choice
  // when empty.
  void SetLocalAddress(const std::string& addr) { local_ = addr; }
  // Each request ends within this time (180 s by default).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ms_ = t.count(); }

  Response Get(const std::string& path, const std::vector<std::string>& headers = {}) {
    return Do("GET", path, headers, nullptr, -1);
  }
  Response Post(const std::string& path, const std::vector<std::string>& headers,
                const std::string& body) {
    size_t pos = 0;
    BodySource src = [&](char* buf, size_t max) {
      size_t k = std::min(max, body.size() - pos);
      std::copy_n(body.data() + pos, k, buf);
      pos += k;
      return k;
    };
    return Do("POST", path, headers, &src, static_cast<long long>(body.size()));
  }
  // A POST whose body comes from src; length -1 sends it chunked (HTTP/1.1)
  // or without a length (HTTP/2).
  Response PostFrom(const std::string& path, const std::vector<std::string>& headers,
                    BodySource src, long long length) {
    return Do("POST", path, headers, &src, length);
  }

 private:
  static size_t OnWrite(char* p, size_t size, size_t n, void* ud) {
    static_cast<Response*>(ud)->body.append(p, size * n);
    return size * n;
  }
  static size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
    std::string line(p, size * n);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon), v = line.substr(colon + 1);
      for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
      static_cast<Response*>(ud)->headers[k] = v;
    }
    return size * n;
  }
  static size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
    return (*static_cast<BodySource*>(ud))(buf, size * n);
  }

  Response Do(const char* method, const std::string& path, const std::vector<std::string>& hdrs,
              BodySource* body, long long length) {
    Response r;
    CURL* c = curl_;
    curl_easy_reset(c);
    std::string url = "https://localhost:" + std::to_string(port_) + path;
    std::string resolve = "localhost:" + std::to_string(port_) + ":127.0.0.1";
    curl_slist* res = curl_slist_append(nullptr, resolve.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, res);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_CAINFO, (certs_ / "ca-cert.pem").c_str());
    if (with_cert_) {
      curl_easy_setopt(c, CURLOPT_SSLCERT, (certs_ / "client-cert.pem").c_str());
      curl_easy_setopt(c, CURLOPT_SSLKEY, (certs_ / "client-key.pem").c_str());
    }
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     proto_ == Proto::kH1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms_);
    if (!local_.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + local_).c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_slist* h = nullptr;
    for (const auto& x : hdrs) h = curl_slist_append(h, x.c_str());
    h = curl_slist_append(h, "Expect:");
    if (std::string(method) == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, body);
      if (length >= 0) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
      } else if (proto_ == Proto::kH1) {
        h = curl_slist_append(h, "Transfer-Encoding: chunked");
      }
    } else if (std::string(method) != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    r.code = curl_easy_perform(c);
    r.error = errbuf;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    long ver = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &ver);
    r.http_version = ver == CURL_HTTP_VERSION_2_0 ? "2" : "1.1";
    curl_slist_free_all(h);
    curl_slist_free_all(res);
    return r;
  }

  const Certs& certs_;
  int port_;
  Proto proto_;
  bool with_cert_;
  CURL* curl_;
  std::string local_;
  long timeout_ms_ = 180000;
};

// The curl command line (for a shell) that talks to the writer with the
// client certificate; append options and the path.
inline std::string CurlCommand(const Certs& certs, int port, Proto proto) {
  std::string p = std::to_string(port);
  return std::string("curl -s ") + (proto == Proto::kH1 ? "--http1.1" : "--http2") + " --cacert " +
         (certs / "ca-cert.pem") + " --cert " + (certs / "client-cert.pem") + " --key " +
         (certs / "client-key.pem") + " --resolve localhost:" + p +
         ":127.0.0.1 -H 'Expect:' https://localhost:" + p;
}

// Checks a response to a request whose body the server may have answered
// before reading it all: it then resets the HTTP/2 stream with NO_ERROR, as
// HTTP/2 allows, and this libcurl drops the response (error 92). The
// service's request log (its standard output) still shows the status and
// the size of the body that was sent.
inline void ExpectResponse(Proto proto, const Child& service, const Response& r, long status,
                           const std::string& body, const std::string& what) {
  if (proto == Proto::kH2 && r.code == CURLE_HTTP2_STREAM) {
    std::vector<std::string> log = Lines(service.Stdout());
    ASSERT_FALSE(log.empty()) << what;
    std::string tail = " " + std::to_string(status) + " " + std::to_string(body.size());
    ASSERT_GE(log.back().size(), tail.size()) << what;
    EXPECT_EQ(log.back().substr(log.back().size() - tail.size()), tail) << what;
    return;
  }
  EXPECT_EQ(r.code, CURLE_OK) << what << ": " << r.error;
  EXPECT_EQ(r.status, status) << what;
  EXPECT_EQ(r.body, body) << what;
  EXPECT_EQ(r.http_version, proto == Proto::kH1 ? "1.1" : "2") << what;
}

// Waits until something accepts TCP connections on 127.0.0.1:port.
inline bool WaitListening(int port, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    if (r == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// The arguments that run a service on port with the certificates of certs;
// extra ones follow.
inline std::vector<std::string> RunArgs(const Certs& certs, int port,
                                        const std::vector<std::string>& extra = {}) {
  std::vector<std::string> a{"run",
                             "-listen-port",
                             std::to_string(port),
                             "-cert",
                             certs / "srv-cert.pem",
                             "-key",
                             certs / "srv-key.pem",
                             "-ca-cert",
                             certs / "ca-cert.pem"};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// The writer's client token header.
inline std::string Tok(const std::string& t) { return "X-Client-Token: " + t; }

// The writer serving on a free port with certs, inside whatever /dev this
// process sees (tests run it only inside the disk lab).
class Writer {
 public:
  explicit Writer(const Certs& certs, int port = FreePort())
      : port_(port), child_(BinPath("vantor-writer"), RunArgs(certs, port)) {}
  bool Ready() { return WaitListening(port_); }
  int port() const { return port_; }
  Child& child() { return child_; }

 private:
  int port_;
  Child child_;
};

// The first len bytes of a block device (or file), read through it.
inline std::string DeviceBytes(const std::string& path, size_t len, off_t off = 0) {
  std::string s(len, '\0');
  int fd = open(path.c_str(), O_RDONLY);
  ssize_t n = fd < 0 ? -1 : pread(fd, s.data(), len, off);
  if (fd >= 0) close(fd);
  s.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return s;
}

// Waits until the writer's write loop holds n writes (handed to it and not
// yet answered), as its metrics tell; c is a client of that writer. The loop
// serves writes in the order they were handed to it.
inline bool WaitWritesQueued(Client& c, int n, std::chrono::milliseconds timeout = 30s) {
  const std::string want = "\nvantor_writer_write_queue_depth " + std::to_string(n) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (c.Get("/metrics").body.find(want) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Waits until the process log of service holds message (date and time cut
// off, as LogMessages gives them).
inline bool WaitLogMessage(const Child& service, const std::string& message,
                           std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::vector<std::string> log = service.LogMessages();
    if (std::find(log.begin(), log.end(), message) != log.end()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace e2e
