// In-memory stand-ins for the server side of a request, for handler tests:
// a ResponseWriter that records what a handler sends, and a Request builder.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/http.h"
#include "platform/http/router.h"

namespace platform::http::testing {

// Records the status, the headers as they were when the status went out,
// and the body. Like a server it ignores a second WriteHeader and treats a
// Write before any status as 200. With fail_after set, writes past that many
// body bytes fail as they do when the client has gone.
class ResponseRecorder final : public ResponseWriter {
 public:
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    ++write_header_calls;
    if (wrote_header) return;
    wrote_header = true;
    code = status;
    sent_header = header_;
  }

  WriteResult Write(std::string_view data) override {
    if (!wrote_header) WriteHeader(200);
    ++writes;
    if (fail_after >= 0) {
      size_t room = body.size() >= static_cast<size_t>(fail_after)
                        ? 0
                        : static_cast<size_t>(fail_after) - body.size();
      if (data.size() > room) {
        body.append(data.substr(0, room));
        return {room, platform::Error::New("client disconnected")};
      }
    }
    body.append(data);
    return {data.size(), {}};
  }

  void Flush() override {
    if (!wrote_header) WriteHeader(200);
    ++flushes;
  }

  // The value of a sent header, "" when absent.
  std::string Sent(std::string_view key) const { return sent_header.Get(key); }
  bool SentHas(std::string_view key) const { return sent_header.Has(key); }

  int code = 200;
  bool wrote_header = false;
  int write_header_calls = 0;
  int writes = 0;
  int flushes = 0;
  Header sent_header;
  std::string body;
  long long fail_after = -1;

 private:
  Header header_;
};

// A request body over a string.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string s = {}) : s_(std::move(s)) {}
  ReadResult Read(char* buf, size_t len) override {
    size_t n = std::min(len, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return {n, pos_ == s_.size(), {}};
  }
  void SetReadTimeout(std::chrono::milliseconds) override {}

 private:
  std::string s_;
  size_t pos_ = 0;
};

// A request as the server would hand it to a handler: method, target
// (split and decoded; a bad target aborts the test binary), HTTP/1.1 from
// 192.0.2.1:1234 with Host "example.com".
class RequestBuilder {
 public:
  RequestBuilder(std::string method, const std::string& target) {
    r_.method = std::move(method);
    r_.request_uri = target;
    auto t = ParseRequestTarget(target);
    if (!t.ok()) abort();
    r_.path = t->path;
    r_.raw_path = t->raw_path;
    r_.raw_query = t->raw_query;
    r_.has_query_mark = t->has_query_mark;
    r_.proto = "HTTP/1.1";
    r_.host = "example.com";
    r_.remote_addr = "192.0.2.1:1234";
    r_.body = &body_;
  }
  RequestBuilder(const RequestBuilder&) = delete;
  RequestBuilder& operator=(const RequestBuilder&) = delete;

  RequestBuilder& Header(std::string_view key, std::string value) {
    r_.header.Add(key, std::move(value));
    return *this;
  }
  RequestBuilder& Proto(std::string proto) {
    r_.proto = std::move(proto);
    return *this;
  }
  RequestBuilder& RemoteAddr(std::string addr) {
    r_.remote_addr = std::move(addr);
    return *this;
  }
  Request& get() { return r_; }
  operator Request&() { return r_; }  // NOLINT(google-explicit-constructor)

 private:
  Request r_;
  StringBody body_;
};

}  // namespace platform::http::testing
