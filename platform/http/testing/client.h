// A small HTTPS client for tests, on libcurl: mutual TLS with the test
// certificates, HTTP/1.1 or HTTP/2 forced, and several requests at once on
// one HTTP/2 connection (multiplexed).
//
//   using namespace platform::http::testing;
//   ClientOptions o{.proto = Proto::kHttp2, .ca_file = c.ca_cert,
//                   .cert_file = c.client_cert, .key_file = c.client_key};
//   Response r = Do(o, "GET", Url(port, "/api/v1/disks"));
//   EXPECT_EQ(r.status, 200);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http.h"

namespace platform::http::testing {

enum class Proto { kHttp1, kHttp2 };

// "HTTP/1.1" or "HTTP/2": for test names.
const char* ProtoName(Proto p);

struct ClientOptions {
  Proto proto = Proto::kHttp1;
  std::string ca_file;    // verifies the server; empty: no verification
  std::string cert_file;  // client certificate; empty: none sent
  std::string key_file;
  // Extra request headers, "Name: value" ("Name:" removes one curl adds,
  // e.g. "Expect:" to send a body without waiting for 100 Continue).
  std::vector<std::string> headers;
  long timeout_ms = 60000;  // the whole transfer
  // The address connections come from ("127.0.0.2"); empty: the system's
  // choice.
  std::string local_address;
  // Called with each piece of the response body instead of collecting it;
  // may block (the transfer stalls meanwhile). Return false to abort.
  std::function<bool(std::string_view)> on_body;
};

struct Response {
  int curl_code = 0;          // CURLcode; 0 when the transfer succeeded
  std::string error;          // curl's error text when curl_code != 0
  long status = 0;            // final status (after any 100 Continue)
  long http_version = 0;      // 11 or 20 as negotiated
  Header header;              // final response headers
  std::string header_block;   // the final head as received, HTTP/1.1 only
  std::vector<long> interim;  // 1xx statuses seen before the final one
  std::string body;
  bool ok() const { return curl_code == 0; }
};

// "https://127.0.0.1:<port><path>", or "https://[::1]:<port><path>".
std::string Url(int port, std::string_view path, bool ipv6 = false);

// One request. body is sent for any method when non-empty (or when method
// is POST/PUT). HEAD sends no body and expects none.
Response Do(const ClientOptions& o, const std::string& method, const std::string& url,
            std::string_view body = {});
inline Response Get(const ClientOptions& o, const std::string& url) { return Do(o, "GET", url); }
inline Response Head(const ClientOptions& o, const std::string& url) { return Do(o, "HEAD", url); }
inline Response Post(const ClientOptions& o, const std::string& url, std::string_view body) {
  return Do(o, "POST", url, body);
}

// A POST whose body libcurl pulls from read (fill buf, return the count;
// 0 ends the body, -1 aborts the transfer). size: the Content-Length, or -1
// for none (chunked on HTTP/1.1). read may block; the transfer waits.
Response Upload(const ClientOptions& o, const std::string& url, int64_t size,
                const std::function<long(char* buf, size_t len)>& read);

// Requests on one reused handle: the connection stays open between them
// (keep-alive) until the Session is destroyed.
class Session {
 public:
  explicit Session(ClientOptions o);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Response Do(const std::string& method, const std::string& url, std::string_view body = {});
  // Connections libcurl opened so far for this session (1 if all reused).
  long connects() const { return connects_; }

 private:
  ClientOptions o_;
  void* easy_ = nullptr;
  long connects_ = 0;
};

struct RequestSpec {
  std::string method = "GET";
  std::string url;
  std::string body;
};

// Runs every request at once from one thread. With HTTP/2 they share one
// connection (each waits for it rather than opening its own); with
// HTTP/1.1 each has a connection of its own. on_done is
// called, on the calling thread, as each one completes; the results come
// back in the order of specs. in_flight: at most this many at once, the
// next one started as each completes (0: all at once).
std::vector<Response> DoAll(const ClientOptions& o, const std::vector<RequestSpec>& specs,
                            const std::function<void(size_t, const Response&)>& on_done = {},
                            size_t in_flight = 0);

}  // namespace platform::http::testing
