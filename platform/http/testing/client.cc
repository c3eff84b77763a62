/*
 * Turns a request description into a libcurl transfer and its outcome into a Response. Prepare
 * configures an easy handle around a heap-allocated Transfer, the callbacks fill that Transfer's
 * Response while libcurl runs, and Complete adds the result code, error text and protocol version
 * before the Response is moved out. Single requests and uploads block in curl_easy_perform, a
 * Session does the same on a handle it keeps, and DoAll drives many Transfers through one multi
 * handle.
 */
#include "platform/http/testing/client.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace platform::http::testing {

namespace {

// libcurl's global setup must come before other use of the library, and call_once keeps threads
// that start together from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// One transfer's state; the easy handle points at it.
struct Transfer {
  const ClientOptions* o = nullptr;
  // Set only by Upload. It points at the caller's function, which must stay alive until the
  // transfer ends.
  const std::function<long(char*, size_t)>* read = nullptr;
  bool borrowed = false;  // easy belongs to a Session
  // Owns the request bytes, because CURLOPT_POSTFIELDS keeps a pointer rather than a copy.
  std::string body;
  Response r;
  curl_slist* headers = nullptr;
  CURL* easy = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy && !borrowed) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// libcurl calls this once per header line. Returning anything other than size * n would abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.substr(0, 5) == "HTTP/") {
    // A new head: an earlier one was a 1xx.
    if (t->r.status != 0) t->r.interim.push_back(t->r.status);
    auto sp = line.find(' ');
    // Takes the three characters after the first space: "HTTP/1.1 200 OK" has it at 8, so "200" is
    // read from 9.
    t->r.status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    // Headers of an interim response are dropped here, so only those of the latest head remain.
    t->r.header = Header();
    t->r.header_block.assign(line);
    return size * n;
  }
  t->r.header_block.append(line);
  // The blank line that ends a head has no colon, so it reaches header_block but adds no header.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
      v.remove_suffix(1);
    t->r.header.Add(line.substr(0, colon), std::string(v));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view piece(data, size * n);
  // Returning 0 for a non-empty piece makes libcurl stop with a write error, which is how
  // on_body's false ends the transfer.
  if (t->o->on_body) return t->o->on_body(piece) ? piece.size() : 0;
  t->r.body.append(piece);
  return piece.size();
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  long got = (*t->read)(buf, size * n);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

// The options and the returned Transfer must both outlive the transfer: libcurl holds pointers to
// the Transfer, which in turn points at o. The method and url strings may go sooner, since libcurl
// copies them.
std::unique_ptr<Transfer> Prepare(const ClientOptions& o, const std::string& method,
                                  const std::string& url, std::string_view body,
                                  CURL* reuse = nullptr) {
  GlobalInit();
  auto t = std::make_unique<Transfer>();
  t->o = &o;
  t->body.assign(body);
  if (reuse) {
    // Clears the previous request's options, including pointers into its destroyed Transfer, but
    // keeps open connections for reuse.
    curl_easy_reset(reuse);
    t->borrowed = true;
  }
  CURL* e = t->easy = reuse ? reuse : curl_easy_init();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // VANTOR_CURL_VERBOSE=1 shows libcurl's trace on stderr, for debugging.
  if (const char* v = getenv("VANTOR_CURL_VERBOSE"); v && *v == '1')
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
  // HTTP/2 is negotiated during the TLS handshake, so a server may still settle on HTTP/1.1;
  // Complete records what was used.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   o.proto == Proto::kHttp2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!o.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  if (!o.cert_file.empty()) curl_easy_setopt(e, CURLOPT_SSLCERT, o.cert_file.c_str());
  if (!o.key_file.empty()) curl_easy_setopt(e, CURLOPT_SSLKEY, o.key_file.c_str());
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  // The "host!" prefix makes libcurl take the value as an address or host name, not an interface
  // name.
  std::string local = "host!" + o.local_address;
  if (!o.local_address.empty()) curl_easy_setopt(e, CURLOPT_INTERFACE, local.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // NOBODY, unlike a custom "HEAD" verb, also tells libcurl not to wait for a response body.
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (!t->body.empty() || method == "POST" || method == "PUT") {
    // Setting POSTFIELDS turns the request into a POST, so other methods restore their verb below:
    // a PUT with "abc" sends three bytes as PUT.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    // An explicit size lets the body contain zero bytes, which would otherwise end it early.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  for (const auto& h : o.headers) t->headers = curl_slist_append(t->headers, h.c_str());
  if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  return t;
}

// Needs the easy handle still alive, so it runs before the Transfer is destroyed. The error
// buffer's detail is preferred over the generic text for the code.
void Complete(Transfer& t, CURLcode code) {
  t.r.curl_code = code;
  if (code != CURLE_OK) t.r.error = t.errbuf[0] ? t.errbuf : curl_easy_strerror(code);
  long v = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_VERSION, &v);
  t.r.http_version = v == CURL_HTTP_VERSION_2_0   ? 20
                     : v == CURL_HTTP_VERSION_1_1 ? 11
                     : v == CURL_HTTP_VERSION_1_0 ? 10
                                                  : 0;
  // For HTTP/2, libcurl composes HTTP/1-style header lines, so the block isn't what came over the
  // wire.
  if (t.r.http_version == 20) t.r.header_block.clear();
}

}  // namespace

const char* ProtoName(Proto p) { return p == Proto::kHttp2 ? "HTTP2" : "HTTP1"; }

std::string Url(int port, std::string_view path, bool ipv6) {
  return std::string("https://") + (ipv6 ? "[::1]" : "127.0.0.1") + ":" + std::to_string(port) +
         std::string(path);
}

Response Do(const ClientOptions& o, const std::string& method, const std::string& url,
            std::string_view body) {
  auto t = Prepare(o, method, url, body);
  Complete(*t, curl_easy_perform(t->easy));
  return std::move(t->r);
}

Response Upload(const ClientOptions& o, const std::string& url, int64_t size,
                const std::function<long(char* buf, size_t len)>& read) {
  auto t = Prepare(o, "POST", url, {});
  t->read = &read;
  // Prepare pointed this at the empty body; while it is non-null libcurl would send that and not
  // call OnRead.
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDS, nullptr);  // the body comes from read
  curl_easy_setopt(t->easy, CURLOPT_POST, 1L);
  curl_easy_setopt(t->easy, CURLOPT_READFUNCTION, OnRead);
  curl_easy_setopt(t->easy, CURLOPT_READDATA, t.get());
  // Replaces the size of 0 that Prepare set.
  curl_easy_setopt(t->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  Complete(*t, curl_easy_perform(t->easy));
  return std::move(t->r);
}

Session::Session(ClientOptions o) : o_(std::move(o)) {
  GlobalInit();
  easy_ = curl_easy_init();
}

Session::~Session() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

Response Session::Do(const std::string& method, const std::string& url, std::string_view body) {
  auto t = Prepare(o_, method, url, body, static_cast<CURL*>(easy_));
  Complete(*t, curl_easy_perform(t->easy));
  long n = 0;
  curl_easy_getinfo(t->easy, CURLINFO_NUM_CONNECTS, &n);
  // The count is per transfer: a first request adds 1, and one that reuses the connection adds 0.
  connects_ += n;
  return std::move(t->r);
}

std::vector<Response> DoAll(const ClientOptions& o, const std::vector<RequestSpec>& specs,
                            const std::function<void(size_t, const Response&)>& on_done,
                            size_t in_flight) {
  GlobalInit();
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  if (o.proto == Proto::kHttp2) {
    // One connection, with as many streams at once as the server allows
    // (libcurl's own cap is 100; past the server's it would open another
    // connection).
    curl_multi_setopt(m, CURLMOPT_MAX_CONCURRENT_STREAMS, 1000L);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
  }
  std::vector<std::unique_ptr<Transfer>> ts;
  for (const auto& s : specs) {
    ts.push_back(Prepare(o, s.method, s.url, s.body));
    // HTTP/2: wait for the one connection and multiplex on it; HTTP/1.1:
    // a connection each (waiting would queue them behind each other).
    if (o.proto == Proto::kHttp2) curl_easy_setopt(ts.back()->easy, CURLOPT_PIPEWAIT, 1L);
    // The index travels as a pointer value, letting a completion message find its Transfer
    // whatever order transfers finish in.
    curl_easy_setopt(ts.back()->easy, CURLOPT_PRIVATE, reinterpret_cast<char*>(ts.size() - 1));
  }
  if (in_flight == 0) in_flight = ts.size();
  // Both the number of transfers started and the index of the next to start.
  size_t added = 0;
  for (; added < ts.size() && added < in_flight; ++added) curl_multi_add_handle(m, ts[added]->easy);
  int running = static_cast<int>(added);
  while (running > 0) {
    // Overwrites running with the number of unfinished transfers, so those started below must be
    // counted again.
    curl_multi_perform(m, &running);
    int left;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      size_t i = reinterpret_cast<size_t>(priv);
      Complete(*ts[i], msg->data.result);
      if (on_done) on_done(i, ts[i]->r);
      if (added < ts.size()) {
        curl_multi_add_handle(m, ts[added++]->easy);
        // With three specs and in_flight 1, running is 0 after the first finishes; without this
        // the loop would end with two never started.
        ++running;
      }
    }
    if (running > 0) curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  std::vector<Response> out;
  // Easy handles must leave the multi handle before either is cleaned up; ts frees them on return.
  for (size_t i = 0; i < added; ++i) curl_multi_remove_handle(m, ts[i]->easy);
  for (auto& t : ts) {
    out.push_back(std::move(t->r));
  }
  curl_multi_cleanup(m);
  return out;
}

}  // namespace platform::http::testing
