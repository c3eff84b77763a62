// An HTTPS client over one libcurl multi handle: mutual TLS with a client
// certificate, HTTP/2 with every request to a service multiplexed over one
// connection (HTTP/1.1 and several connections when a server offers only
// that), many transfers in flight, driven from one thread by Poll.
//
// Bodies are streamed: a transfer's data callback sees the response's
// status and headers and then each piece of the body as it arrives. A POST
// body is sent from the caller's memory without a copy.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace vsync::client {

using platform::Error;
using platform::Result;

// The files of mutual TLS: the CA that signed the server's certificate, and
// the client's certificate and key (PEM).
struct TlsFiles {
  std::string ca_cert;
  std::string cert;
  std::string key;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // The POST body; must stay valid until the transfer is done.
  const char* body = nullptr;
  size_t body_size = 0;
};

struct Response {
  // The transport's result: CURLE_OK when an HTTP answer came in full.
  CURLcode code = CURLE_OK;
  std::string error;  // libcurl's description when code is not CURLE_OK
  long status = 0;
  std::string http_version;                    // "1.1", "2"
  std::map<std::string, std::string> headers;  // names in lower case, first value kept
  std::string body;                            // without a data callback only
  // Body bytes as received (before any decoding).
  int64_t body_bytes = 0;

  bool ok() const { return code == CURLE_OK; }
  // "GET https://...: <why>" style text for logs.
  std::string Describe() const;
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Called with the response head (status and headers so far) and each piece
// of the body; returning false aborts the transfer (its code is then
// CURLE_WRITE_ERROR).
using DataFn = std::function<bool(const Response& head, const char* data, size_t n)>;
using DoneFn = std::function<void(Response&& response)>;

class Multi {
 public:
  // max_host_connections bounds the connections to one service (they only
  // matter when it speaks HTTP/1.1).
  Multi(TlsFiles tls, int max_host_connections);
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // Starts a transfer; done is called from Poll when it ends, whatever the
  // outcome. Returns its id.
  uint64_t Start(Request request, DataFn data, DoneFn done);
  // Ends a transfer at once; its done callback runs with
  // CURLE_ABORTED_BY_CALLBACK. Unknown ids are ignored.
  void Abort(uint64_t id);
  // Moves every transfer forward, waiting up to timeout_ms for activity,
  // and calls the callbacks of those that ended. Returns how many remain.
  size_t Poll(int timeout_ms);
  size_t Running() const { return transfers_.size(); }

  // Runs one request to its end (other transfers move on meanwhile) and
  // returns the response with its body.
  Response Perform(Request request);

 private:
  struct Transfer;
  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onWrite(char* p, size_t size, size_t n, void* ud);
  void finish(Transfer* t, CURLcode code);

  TlsFiles tls_;
  CURLM* multi_ = nullptr;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// URL pieces: "https://host:port" + path, no doubled slash.
std::string JoinURL(const std::string& base, const std::string& path);

}  // namespace vsync::client
