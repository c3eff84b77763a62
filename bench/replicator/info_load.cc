// A load generator for the replicator's JSON endpoints: keeps a fixed number
// of GET requests in flight over one libcurl multi handle, with the client
// certificate, for a fixed time, and prints the request rate and the latency
// percentiles of the requests that completed.
//
//   info_load --url URL --cacert F --cert F --key F [--http2] [--inflight N]
//             [--connections N] [--seconds S] [--resolve HOST:PORT:ADDR]
//             [--latencies FILE]
//
// Prints one line: "requests=N errors=E seconds=S rps=R p50_ms=A p99_ms=B
// max_ms=C bytes=D". Over HTTP/1.1 every request in flight has a
// connection of its own; over HTTP/2 the requests are spread as streams
// over --connections connections (default 1). --latencies writes each
// completed request's latency in milliseconds, one a line, so that the runs
// of several generators can be merged.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string url, cacert, cert, key, resolve, latencies;
  bool http2 = false;
  int inflight = 16;
  int connections = 1;
  double seconds = 5;
};

// One request position, refilled with a new request whenever its last one completes. libcurl holds
// pointers to it through CURLOPT_WRITEDATA and CURLOPT_PRIVATE, so a slot must not move in memory
// once Setup has run.
struct Slot {
  CURL* easy = nullptr;
  Clock::time_point started;
  size_t bytes = 0;
};

// Counts the body bytes and drops them. The full count has to be returned, since libcurl fails the
// transfer when a write callback reports less than it was given.
size_t Discard(char*, size_t size, size_t n, void* ud) {
  static_cast<Slot*>(ud)->bytes += size * n;
  return size * n;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: info_load --url URL --cacert F --cert F --key F [--http2] "
               "[--inflight N] [--connections N] [--seconds S] [--resolve H:P:A] "
               "[--latencies FILE]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i itself, so the loop goes on after the option's value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--url")
      o.url = value();
    else if (a == "--cacert")
      o.cacert = value();
    else if (a == "--cert")
      o.cert = value();
    else if (a == "--key")
      o.key = value();
    else if (a == "--resolve")
      o.resolve = value();
    else if (a == "--latencies")
      o.latencies = value();
    else if (a == "--http2")
      o.http2 = true;
    else if (a == "--inflight")
      o.inflight = std::atoi(value().c_str());
    else if (a == "--connections")
      o.connections = std::atoi(value().c_str());
    else if (a == "--seconds")
      o.seconds = std::atof(value().c_str());
    else
      Usage();
  }
  // The counts and the time are divisors later, so zero cannot pass. Text that atoi or atof cannot
  // read becomes 0 and ends here too.
  if (o.url.empty() || o.inflight < 1 || o.connections < 1 || o.seconds <= 0) Usage();
  return o;
}

// Prepares a slot for its next request. The handle must be outside the multi handle at this point.
// The reset clears the options but keeps the handle, and the clock starts last so that setting
// options is not part of the latency.
void Setup(Slot& s, const Options& o, curl_slist* resolve) {
  CURL* h = s.easy;
  curl_easy_reset(h);
  curl_easy_setopt(h, CURLOPT_URL, o.url.c_str());
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  if (!o.cacert.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, o.cacert.c_str());
  if (!o.cert.empty()) curl_easy_setopt(h, CURLOPT_SSLCERT, o.cert.c_str());
  if (!o.key.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, o.key.c_str());
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   o.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Lets a transfer wait for a connection that is still being set up, to share it if it can
  // multiplex, rather than open another at once.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_PRIVATE, &s);
  // Also bounds the wait for the last requests after the time is up.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  s.bytes = 0;
  s.started = Clock::now();
}

// Picks the value at the rounded rank p * (n - 1): for 10 values, p 0.99 gives 8.91 and so index
// 9, the largest. It reorders v, and an empty v gives 0.
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(std::llround(p * static_cast<double>(v.size() - 1)));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(i), v.end());
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* resolve = o.resolve.empty() ? nullptr : curl_slist_append(nullptr, o.resolve.c_str());

  CURLM* multi = curl_multi_init();
  if (o.http2) {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(o.connections));
    // Rounds up so that the connections together have room for every request: 16 in flight over 3
    // connections gives 6 streams each, 18 in all.
    long streams = (o.inflight + o.connections - 1) / o.connections;
    curl_multi_setopt(multi, CURLMOPT_MAX_CONCURRENT_STREAMS, streams);
  } else {
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(o.inflight));
  }

  // Sized once, because Setup hands libcurl the elements' addresses.
  std::vector<Slot> slots(static_cast<size_t>(o.inflight));
  for (Slot& s : slots) {
    s.easy = curl_easy_init();
    Setup(s, o, resolve);
    curl_multi_add_handle(multi, s.easy);
  }

  std::vector<double> latencies_ms;
  latencies_ms.reserve(1 << 20);
  long errors = 0;
  size_t bytes = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Starts at the slot count so that the loop is entered before curl_multi_perform has reported a
  // figure.
  int running = static_cast<int>(slots.size());
  bool stopping = false;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
      if (m->msg != CURLMSG_DONE) continue;
      Slot* s = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&s));
      const Clock::time_point now = Clock::now();
      long status = 0;
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
      // Errors are counted even after the end of the run, but only the first five are printed.
      if (m->data.result != CURLE_OK || status != 200) {
        if (errors++ < 5)
          std::fprintf(stderr, "info_load: %s (status %ld)\n", curl_easy_strerror(m->data.result),
                       status);
      } else if (now <= end) {
        // Only requests completed by the end count, which matches the fixed time that the rate is
        // divided by.
        latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - s->started).count());
        bytes += s->bytes;
      }
      // A handle must leave the multi handle before it can be added again. The message m is no
      // longer valid after this call, so its result is read above.
      curl_multi_remove_handle(multi, s->easy);
      if (now < end && !stopping) {
        Setup(*s, o, resolve);
        curl_multi_add_handle(multi, s->easy);
        // curl_multi_perform counted before this request was added. With one slot, running would
        // be 0 here and the loop would stop early.
        ++running;
      }
    }
    if (Clock::now() >= end) stopping = true;
    // Waits at most 10 ms, so the end of the run is noticed even when the sockets are quiet.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 10, nullptr);
  }
  const double secs = o.seconds;

  if (!o.latencies.empty()) {
    FILE* f = std::fopen(o.latencies.c_str(), "w");
    if (!f) {
      std::perror(o.latencies.c_str());
      return 1;
    }
    for (double ms : latencies_ms) std::fprintf(f, "%.3f\n", ms);
    std::fclose(f);
  }
  std::vector<double> v = latencies_ms;
  double p50 = Percentile(v, 0.50), p99 = Percentile(v, 0.99);
  double mx = v.empty() ? 0 : *std::max_element(v.begin(), v.end());
  std::printf(
      "requests=%zu errors=%ld seconds=%.2f rps=%.0f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f "
      "bytes=%zu\n",
      latencies_ms.size(), errors, secs, static_cast<double>(latencies_ms.size()) / secs, p50, p99,
      mx, bytes);

  for (Slot& s : slots) curl_easy_cleanup(s.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(resolve);
  curl_global_cleanup();
  // A run in which no request succeeded in time exits with 1.
  return latencies_ms.empty() ? 1 : 0;
}
