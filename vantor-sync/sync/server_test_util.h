// The project's own HTTPS server with the test certificates, in the place of
// both services in the copy engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/server_test_util.h"
#include "tests/testcerts/testcerts.h"
#include "vantor-sync/client/client.h"

namespace vsync::sync {

using platform::http::servertest::ReadAll;

class TestServer {
 public:
  using Handler = std::function<void(platform::http::ResponseWriter&, platform::http::Request&)>;

  TestServer() = default;
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() { Stop(); }

  // Serves handler on a free port of 127.0.0.1 (call it under
  // ASSERT_NO_FATAL_FAILURE).
  void Start(Handler handler) {
    const auto& c = testcerts::Get().main;
    server_ = std::make_unique<platform::http::Server>(
        "127.0.0.1:0", std::move(handler), platform::http::servertest::TestTlsConfig(c));
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
    url_ = "https://localhost:" + std::to_string(server_->Port());
    tls_ = {c.ca_cert, c.client_cert, c.client_key};
  }
  // Shuts the server down, waiting at most 5 s for its requests.
  void Stop() {
    if (!serving_.joinable()) return;
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    serving_.join();
  }

  const std::string& url() const { return url_; }
  const client::TlsFiles& tls() const { return tls_; }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::string url_;
  client::TlsFiles tls_;
};

}  // namespace vsync::sync
