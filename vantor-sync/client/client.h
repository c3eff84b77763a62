// An HTTPS client over one libcurl multi handle: mutual TLS with a client
// certificate, HTTP/2 with every request to a service multiplexed over one
// connection (HTTP/1.1 and several connections when a server offers only
// that), many transfers in flight, driven from one thread by Poll. Several
// Multis on several threads make several connections to one service.
//
// Bodies are streamed: a transfer's data callback sees the response's
// status and headers and then each piece of the body as it arrives. A POST
// body is sent from the caller's memory without a copy.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
  // HTTP/1.1 on a connection that carries one request at a time (kept for
  // the next one). A body the server takes slowly then waits in the
  // connection's own socket buffer; over HTTP/2 this libcurl polls a
  // writable socket without end while a stream's window is shut, and a
  // response whose last bytes came in with others' may wait for its end
  // until the connection next moves.
  bool http1 = false;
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
  // Ends a Poll that is waiting, or makes the next one return at once. The
  // one call that is safe from any thread.
  void Wakeup();

  const TlsFiles& tls() const { return tls_; }
  int max_host_connections() const { return max_host_connections_; }

  // Runs one request to its end (other transfers move on meanwhile) and
  // returns the response with its body.
  Response Perform(Request request);

 private:
  struct Transfer;
  static size_t onHeader(char* p, size_t size, size_t n, void* ud);
  static size_t onWrite(char* p, size_t size, size_t n, void* ud);
  void finish(Transfer* t, CURLcode code);

  TlsFiles tls_;
  int max_host_connections_;
  CURLM* multi_ = nullptr;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// Transfers spread over lanes: threads of their own, each with a Multi of
// its own and so its own connections to each service, so that the TLS, the
// protocol work and whatever a data callback does (decoding, hashing) run
// on several cores. A transfer's data callback runs on its lane's thread;
// its done callback runs in Poll, on the caller's thread, as everything
// else here does. Transfers go to the lane with the fewest in flight.
class Pool {
 public:
  Pool(const TlsFiles& tls, int max_host_connections, int lanes);
  // Ends every transfer; no done callback runs any more.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  uint64_t Start(Request request, DataFn data, DoneFn done);
  // Ends a transfer soon; its done callback comes from a later Poll with
  // CURLE_ABORTED_BY_CALLBACK. Unknown and ended ids are ignored.
  void Abort(uint64_t id);
  // Waits up to timeout_ms for transfers to end (or for a Wakeup) and
  // calls their done callbacks. Returns how many remain.
  size_t Poll(int timeout_ms);
  // Ends a Poll that is waiting, or makes the next one return at once; safe
  // from any thread (for news that does not come from a transfer).
  void Wakeup();
  // Transfers started whose done callback has not run yet.
  size_t Running() const { return running_; }
  int lanes() const { return static_cast<int>(lanes_.size()); }

 private:
  struct Lane;
  struct Ended {
    uint64_t id = 0;
    DoneFn done;
    Response response;
    Lane* lane = nullptr;
  };
  void laneRun(Lane* l);

  std::vector<std::unique_ptr<Lane>> lanes_;
  uint64_t next_id_ = 1;
  size_t running_ = 0;
  std::map<uint64_t, Lane*> lane_of_;  // the caller's thread: transfers not yet ended
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Ended> ended_;  // guarded by mu_
  bool woken_ = false;        // guarded by mu_
};

// URL pieces: "https://host:port" + path, no doubled slash.
std::string JoinURL(const std::string& base, const std::string& path);

}  // namespace vsync::client
