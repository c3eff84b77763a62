/*
 * Runs HTTPS transfers through libcurl's multi interface, on the caller's thread or spread over
 * several. A Multi owns one Transfer per request: Start configures its easy handle, Poll moves the
 * transfers on, and finish frees an ended one before running its done callback. A Pool gives each
 * Lane a thread and a Multi. Starts and aborts reach a lane through lists under that lane's mutex;
 * ended transfers return through one list under the Pool's mutex, from which Pool::Poll runs the
 * done callbacks on the caller's thread.
 */
#include "vantor-sync/client/client.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "platform/base/format.h"

namespace vsync::client {

namespace {
std::once_flag g_init;
}

// libcurl keeps raw pointers to this object, its error buffer and its header list, so it lives at
// a fixed heap address until its easy handle has been cleaned up.
struct Multi::Transfer {
  uint64_t id = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Request request;
  DataFn data;
  DoneFn done;
  Response response;
  char error[CURL_ERROR_SIZE] = {0};
};

std::string Response::Describe() const {
  if (code != CURLE_OK) return error.empty() ? curl_easy_strerror(code) : error;
  std::string s = platform::Sprintf("status %ld", status);
  // Only a short body is appended, as in "status 404: nothing here". After a transfer with a data
  // callback body is empty, so the status stands alone.
  if (!body.empty() && body.size() < 512) s += ": " + body;
  return s;
}

std::string JoinURL(const std::string& base, const std::string& path) {
  // Only the base loses slashes; path is appended unchanged and has to bring its own leading one.
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + path;
}

Multi::Multi(TlsFiles tls, int max_host_connections)
    : tls_(std::move(tls)), max_host_connections_(std::max(1, max_host_connections)) {
  // libcurl's global setup has to happen before other use of the library, and once is enough for
  // the process however many Multis are built.
  std::call_once(g_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  // libcurl reads 0 as no limit, which is why the constructor raises the value to at least 1.
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS,
                    static_cast<long>(max_host_connections_));
}

// Works because Poll waits in curl_multi_poll, which this call interrupts.
void Multi::Wakeup() { curl_multi_wakeup(multi_); }

Multi::~Multi() {
  for (auto& [id, t] : transfers_) {
    // An easy handle has to leave the multi handle before it is cleaned up, and its header list
    // may go only after that. The done callbacks are not run here.
    curl_multi_remove_handle(multi_, t->easy);
    curl_easy_cleanup(t->easy);
    curl_slist_free_all(t->headers);
  }
  transfers_.clear();
  curl_multi_cleanup(multi_);
}

// libcurl hands over one header line per call, without a terminating zero. Any return value other
// than size * n fails the transfer, so lines that are not stored, such as the blank one ending the
// head, are also reported as consumed.
size_t Multi::onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response head (an interim 1xx answer comes before the real one).
    t->response.headers.clear();
    size_t sp = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the space is at 8, so three characters from 5 give "1.1" and
    // the number after the space is 404. "HTTP/2 200" gives "2" and 200.
    t->response.http_version = line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5);
    if (sp != std::string::npos) t->response.status = std::atol(line.c_str() + sp + 1);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    // Servers may send names in any case; lowering them lets Header find a name by one spelling.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    t->response.headers.emplace(std::move(name), line.substr(v));
  }
  return size * n;
}

size_t Multi::onWrite(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Counted before the callback runs, so the head it sees already includes this piece.
  t->response.body_bytes += static_cast<int64_t>(len);
  if (t->data) {
    if (!t->data(t->response, p, len)) return 0;  // aborts with CURLE_WRITE_ERROR
  } else {
    t->response.body.append(p, len);
  }
  return len;
}

uint64_t Multi::Start(Request request, DataFn data, DoneFn done) {
  auto t = std::make_unique<Transfer>();
  t->id = next_id_++;
  t->request = std::move(request);
  t->data = std::move(data);
  t->done = std::move(done);
  CURL* e = curl_easy_init();
  t->easy = e;
  curl_easy_setopt(e, CURLOPT_URL, t->request.url.c_str());
  // Lets Poll get from an ended easy handle back to its Transfer.
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  // Keeps libcurl from using signals for timeouts, which does not work in a program with several
  // threads, such as a Pool's lanes.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (t->request.http1) {
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  } else {
    // Offers HTTP/2 during the TLS handshake and falls back to HTTP/1.1 when the server does not
    // choose it.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Wait for a connection that may multiplex rather than open another one.
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
  }
  curl_easy_setopt(e, CURLOPT_CAINFO, tls_.ca_cert.c_str());
  curl_easy_setopt(e, CURLOPT_SSLCERT, tls_.cert.c_str());
  curl_easy_setopt(e, CURLOPT_SSLKEY, tls_.key.c_str());
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to name the URL's host, in addition to the check of its
  // chain against the CA.
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // A URL of another scheme fails instead of being fetched without TLS.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 30L);
  // A transfer that moves nothing for two minutes has stalled.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 120L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Multi::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Multi::onWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Bodies are chunks of megabytes: receive and send buffers of a MiB and
  // more, so each callback and each send moves a lot at once (a buffer's
  // pages are only resident once that much has come at once).
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L * 1024);
  curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 2L * 1024 * 1024);
  for (const std::string& h : t->request.headers)
    t->headers = curl_slist_append(t->headers, h.c_str());
  // No "Expect: 100-continue" round trip before a body.
  t->headers = curl_slist_append(t->headers, "Expect:");
  // libcurl does not copy the list, so the Transfer keeps it until after the easy handle's
  // cleanup.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  if (t->request.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // The explicit size lets a body contain zero bytes. The body is not copied, and a null one
    // becomes "" because libcurl would otherwise ask a read callback for the data.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request.body_size));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request.body ? t->request.body : "");
  } else if (t->request.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
  }
  uint64_t id = t->id;
  CURLMcode mc = curl_multi_add_handle(multi_, e);
  // Taken before the move empties t, since the failure path below still needs the object.
  Transfer* raw = t.get();
  transfers_.emplace(id, std::move(t));
  if (mc != CURLM_OK) {
    raw->response.error = curl_multi_strerror(mc);
    finish(raw, CURLE_FAILED_INIT);
  }
  return id;
}

void Multi::finish(Transfer* t, CURLcode code) {
  curl_multi_remove_handle(multi_, t->easy);
  t->response.code = code;
  // A text set beforehand wins, then the detail libcurl wrote to the buffer, then the general text
  // for the code.
  if (code != CURLE_OK && t->response.error.empty()) {
    t->response.error = t->error[0] ? t->error : curl_easy_strerror(code);
  }
  if (code == CURLE_OK) {
    long status = 0;
    // Has to be read before the cleanup below destroys the handle. After a failure the status
    // stays as onHeader last set it.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->response.status = status;
  }
  curl_easy_cleanup(t->easy);
  curl_slist_free_all(t->headers);
  // The entry leaves the map and the Transfer is destroyed before done runs, so the callback can
  // start or abort other transfers. The caller's t is dangling from here on.
  auto node = transfers_.extract(t->id);
  DoneFn done = std::move(node.mapped()->done);
  Response r = std::move(node.mapped()->response);
  node.mapped().reset();
  if (done) done(std::move(r));
}

void Multi::Abort(uint64_t id) {
  auto it = transfers_.find(id);
  if (it == transfers_.end()) return;
  // Set first because finish keeps an existing text. The done callback runs before Abort returns.
  it->second->response.error = "aborted";
  finish(it->second.get(), CURLE_ABORTED_BY_CALLBACK);
}

size_t Multi::Poll(int timeout_ms) {
  int running = 0;
  curl_multi_perform(multi_, &running);
  for (;;) {
    int left = 0;
    CURLMsg* m = curl_multi_info_read(multi_, &left);
    if (!m) break;
    if (m->msg != CURLMSG_DONE) continue;
    Transfer* t = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
    // Copied out before finish, because removing the handle invalidates the message that m points
    // to.
    CURLcode code = m->data.result;
    finish(t, code);
  }
  // The first round may have ended everything; waiting is worthwhile only if a transfer remains,
  // including one that a done callback just started.
  if (!transfers_.empty() && timeout_ms > 0) {
    int numfds = 0;
    curl_multi_poll(multi_, nullptr, 0, timeout_ms, &numfds);
    curl_multi_perform(multi_, &running);
    for (;;) {
      int left = 0;
      CURLMsg* m = curl_multi_info_read(multi_, &left);
      if (!m) break;
      if (m->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
      finish(t, m->data.result);
    }
  }
  return transfers_.size();
}

Response Multi::Perform(Request request) {
  bool finished = false;
  Response out;
  // Writing to locals by reference holds because the loop below does not leave before this
  // callback has run.
  Start(std::move(request), nullptr, [&](Response&& r) {
    out = std::move(r);
    finished = true;
  });
  while (!finished) Poll(100);
  return out;
}

// The meeting point of the caller and one lane thread. The two lists and quit cross under mu;
// apart from Wakeup, the running lane's Multi is used by its thread only.
struct Pool::Lane {
  Multi multi;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  struct Begin {
    uint64_t id;
    Request request;
    DataFn data;
    DoneFn done;
  };
  std::deque<Begin> begins;      // guarded by mu
  std::vector<uint64_t> aborts;  // guarded by mu
  bool quit = false;             // guarded by mu
  // The lane's thread only: the Multi's id of each transfer.
  std::map<uint64_t, uint64_t> ids;
  // The caller's thread only.
  int in_flight = 0;

  Lane(const TlsFiles& tls, int max_host_connections) : multi(tls, max_host_connections) {}
};

Pool::Pool(const TlsFiles& tls, int max_host_connections, int lanes) {
  // There is at least one lane, since Start dereferences the smallest element without checking for
  // an empty vector.
  for (int i = 0; i < std::max(1, lanes); ++i) {
    lanes_.push_back(std::make_unique<Lane>(tls, max_host_connections));
  }
  for (auto& l : lanes_) l->thread = std::thread([this, lp = l.get()] { laneRun(lp); });
}

Pool::~Pool() {
  for (auto& l : lanes_) {
    {
      std::lock_guard lk(l->mu);
      l->quit = true;
    }
    l->cv.notify_one();
    l->multi.Wakeup();
  }
  // Joined in a second pass, after quit has been set everywhere, so the lanes wind down side by
  // side and not one after another.
  for (auto& l : lanes_) l->thread.join();
}

void Pool::laneRun(Lane* l) {
  for (;;) {
    std::deque<Lane::Begin> begins;
    std::vector<uint64_t> aborts;
    {
      std::unique_lock lk(l->mu);
      if (l->multi.Running() == 0) {
        l->cv.wait(lk, [l] { return l->quit || !l->begins.empty() || !l->aborts.empty(); });
      }
      if (l->quit) break;
      // Swapping empties the lists in one step, so the lock is not held during the libcurl work
      // and the caller can go on queueing.
      begins.swap(l->begins);
      aborts.swap(l->aborts);
    }
    // Starts come before aborts, so an abort queued right behind its own start finds the id in
    // ids.
    for (Lane::Begin& b : begins) {
      const uint64_t id = b.id;
      // Pool ids and Multi ids are separate sequences: with two lanes, Pool ids 1 and 2 can each
      // be transfer 1 of their own Multi. The callback given here does not call the user's done;
      // it only queues the result for Pool::Poll.
      l->ids[id] = l->multi.Start(std::move(b.request), std::move(b.data),
                                  [this, l, id, done = std::move(b.done)](Response&& r) mutable {
                                    l->ids.erase(id);
                                    {
                                      std::lock_guard lk(mu_);
                                      ended_.push_back(Ended{id, std::move(done), std::move(r), l});
                                    }
                                    cv_.notify_one();
                                  });
    }
    for (uint64_t id : aborts) {
      auto it = l->ids.find(id);
      if (it != l->ids.end()) l->multi.Abort(it->second);
    }
    if (l->multi.Running() > 0) l->multi.Poll(100);
  }
  // The Multi's destructor ends what is left, without callbacks.
}

uint64_t Pool::Start(Request request, DataFn data, DoneFn done) {
  const uint64_t id = next_id_++;
  // Ties go to the first lane, so three idle lanes receive three starts in turn. The count falls
  // only when Poll delivers a result, not when the lane finishes.
  Lane* l = std::min_element(lanes_.begin(), lanes_.end(), [](const auto& a, const auto& b) {
              return a->in_flight < b->in_flight;
            })->get();
  ++l->in_flight;
  ++running_;
  lane_of_[id] = l;
  {
    std::lock_guard lk(l->mu);
    l->begins.push_back(Lane::Begin{id, std::move(request), std::move(data), std::move(done)});
  }
  // An idle lane sleeps on the condition variable and a busy one inside Multi::Poll, so both need
  // a nudge.
  l->cv.notify_one();
  l->multi.Wakeup();
  return id;
}

void Pool::Abort(uint64_t id) {
  auto it = lane_of_.find(id);
  if (it == lane_of_.end()) return;
  Lane* l = it->second;
  {
    std::lock_guard lk(l->mu);
    l->aborts.push_back(id);
  }
  l->cv.notify_one();
  l->multi.Wakeup();
}

void Pool::Wakeup() {
  {
    std::lock_guard lk(mu_);
    // The flag stays set until the next Poll, so a wakeup that arrives while nobody is waiting is
    // not lost.
    woken_ = true;
  }
  cv_.notify_one();
}

size_t Pool::Poll(int timeout_ms) {
  std::vector<Ended> got;
  {
    std::unique_lock lk(mu_);
    if (ended_.empty() && !woken_ && timeout_ms > 0) {
      cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                   [this] { return !ended_.empty() || woken_; });
    }
    woken_ = false;
    got.swap(ended_);
  }
  // Runs without the lock, and with the bookkeeping done first, so a done callback can call Start,
  // Abort or Wakeup. Transfers it starts are part of the returned count.
  for (Ended& e : got) {
    lane_of_.erase(e.id);
    --e.lane->in_flight;
    --running_;
    if (e.done) e.done(std::move(e.response));
  }
  return running_;
}

}  // namespace vsync::client
