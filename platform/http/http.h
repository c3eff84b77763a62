// The handler model shared by both services: blocking handlers, as Go's
// net/http has them. A handler runs on a task of its own; it reads the
// request body through a blocking reader and writes the response through a
// ResponseWriter. The same handler code serves HTTP/1.1 and HTTP/2.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// Header: a multimap of canonical keys ("Content-Type") to values, iterated in
// key order (the order Go writes them). Keys given in any case are
// canonicalised as Go's CanonicalMIMEHeaderKey does.
class Header {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  // Every value of key, or null when the key is absent.
  const std::vector<std::string>* Values(std::string_view key) const;
  // True when the key is present, even with an empty value list.
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // Present with no values: turns off sniffing of Content-Type, as in Go.
  void SetEmpty(std::string_view key);
  void Del(std::string_view key);
  const Map& map() const { return m_; }
  Map& map() { return m_; }

  static std::string CanonicalKey(std::string_view key);

 private:
  Map m_;
};

// Parsed query: each key's values in the order they appeared.
using Values = std::map<std::string, std::vector<std::string>>;
// Parses a raw query as Go's url.ParseQuery does ('+' as space, %XX decoded,
// '&' separated; pieces that fail to decode are skipped).
Values ParseQuery(std::string_view raw_query);

struct ReadResult {
  size_t n = 0;      // bytes placed in the buffer
  bool eof = false;  // the body has ended (n may still be > 0)
  Error err;         // a failure; n bytes before it are still valid
};

struct WriteResult {
  size_t n = 0;
  Error err;
};

// The request body. Read blocks until at least one byte, the end or an
// error. Reading it the first time answers "Expect: 100-continue".
class Body {
 public:
  virtual ~Body() = default;
  virtual ReadResult Read(char* buf, size_t len) = 0;
  // A bound on each following Read: a Read that gets no byte within d fails
  // with an error (and the connection is closed after the response). Zero
  // turns the bound off, which is the default.
  virtual void SetReadTimeout(std::chrono::milliseconds d) = 0;
};

struct Request {
  std::string method;           // "GET"
  std::string request_uri;      // the request target exactly as received
  std::string path;             // decoded path of the target
  std::string raw_path;         // path as received, still escaped
  std::string raw_query;        // after '?', undecoded; empty when none
  bool has_query_mark = false;  // the target held a '?' (even with nothing after it)
  std::string proto;            // "HTTP/1.1" or "HTTP/2.0"
  std::string host;             // Host header or :authority
  std::string remote_addr;      // "127.0.0.1:5555" or "[::1]:5555"; IPv4-mapped shown as IPv4
  int64_t content_length = -1;  // -1 when unknown
  Header header;
  std::map<std::string, std::string> vars;  // path variables set by the router
  Body* body = nullptr;                     // never null while a handler runs

  // The query parsed anew on each call.
  Values Query() const { return ParseQuery(raw_query); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The headers to send; changes after WriteHeader (or the first Write) have
  // no effect.
  virtual Header& header() = 0;
  // Sends the status line and headers; later calls are ignored.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes (implies WriteHeader(200) if none was sent). Returns
  // how many were accepted; an error when the client has gone.
  virtual WriteResult Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client.
  virtual void Flush() = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// Go's http.StatusText; "" for an unknown code.
std::string_view StatusText(int code);

// http.Error: sets Content-Type "text/plain; charset=utf-8" and
// X-Content-Type-Options "nosniff", WriteHeader(code), writes text + "\n".
void Error(ResponseWriter& w, std::string_view text, int code);
// 404 with "404 page not found\n".
void NotFound(ResponseWriter& w, Request& r);

}  // namespace platform::http
