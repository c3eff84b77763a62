// The multi-handle client against the project's own HTTPS server with the
// test certificates: many transfers at once, multiplexed over one HTTP/2
// connection, or spread over HTTP/1.1 connections when the server offers
// only that; streamed bodies, POST bodies sent from memory, aborts.
#include "vantor-sync/client/client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/http/http.h"
#include "platform/http/server.h"
#include "platform/http/server_test_util.h"
#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"

namespace vsync::client {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Offers HTTP/1.1 only, whatever the client proposes.
int OnlyHttp1(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
              unsigned inlen, void*) {
  // ALPN lists put a length byte before each name; here 8 covers "http/1.1". The size is reduced
  // by one to leave out the literal's terminating zero, which is not part of the list.
  static const unsigned char kH1[] = "\x08http/1.1";
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kH1, sizeof kH1 - 1, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Both sides can build the same bytes independently and compare them. The product alone repeats
// every 256 bytes; the shifted term changes every 512, so byte 0 is 0 but byte 512 is 1, and a
// misplaced piece is likely to show.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131) ^ (i >> 9));
  return s;
}

class ClientTest : public ::testing::TestWithParam<bool> {  // true: HTTP/1.1 only
 protected:
  void SetUp() override {
    const auto& c = testcerts::Get().main;
    auto cfg = platform::tls::NewServerConfig(c.ca_cert, c.srv_cert, c.srv_key, "bad CA");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    server_ = std::make_unique<platform::http::Server>(
        "127.0.0.1:0", [this](ResponseWriter& w, Request& r) { Serve(w, r); }, *cfg);
    // Installed before Listen, so no connection is negotiated without it.
    if (GetParam()) SSL_CTX_set_alpn_select_cb(cfg->ctx.get(), OnlyHttp1, nullptr);
    ASSERT_FALSE(server_->Listen());
    serving_ = std::thread([this] { (void)server_->Serve(); });
    // Port 0 lets the system pick a free port, so the number is known only after Listen. The
    // client checks the name localhost against the server's certificate.
    base_ = "https://localhost:" + std::to_string(server_->Port());
    tls_ = {c.ca_cert, c.client_cert, c.client_key};
  }
  void TearDown() override {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    // Shutdown makes Serve return, which the join relies on; destroying a thread that is still
    // joinable would terminate the process. The five seconds leave room for a /slow handler that
    // sleeps for two.
    serving_.join();
  }

  void Serve(ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu_);
      // Requests over one connection share a remote address and port, so the size of this set
      // counts connections.
      peers_.insert(r.remote_addr);
    }
    if (r.path == "/data") {
      // 1 MiB in pieces, so the client sees it arrive in many writes.
      std::string body = Pattern(1 << 20);
      for (size_t off = 0; off < body.size(); off += 65536)
        (void)w.Write(std::string_view(body).substr(off, 65536));
      return;
    }
    if (r.path == "/echo") {
      std::string got;
      (void)platform::http::servertest::ReadAll(*r.body, got);
      // The upload is judged here and reported in headers, so it need not be sent back. The length
      // matters beside X-Same, because a truncated body still equals the pattern of its own
      // shorter length.
      w.header().Set("X-Got-Bytes", std::to_string(got.size()));
      w.header().Set("X-Got-Token", r.header.Get("X-Client-Token"));
      w.header().Set("X-Same", got == Pattern(got.size()) ? "yes" : "no");
      w.WriteHeader(200);
      return;
    }
    if (r.path == "/slow") {
      (void)w.Write("x");
      // Pushes out the head and one byte, then holds the response open, which gives the abort
      // tests a transfer that is still in flight.
      w.Flush();
      std::this_thread::sleep_for(std::chrono::seconds(2));
      return;
    }
    w.WriteHeader(404);
    (void)w.Write("nothing here");
  }

  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  std::string base_;
  TlsFiles tls_;
  std::mutex mu_;
  std::set<std::string> peers_;
};

TEST_P(ClientTest, ManyTransfersAtOnce) {
  // Eight connections for sixteen transfers: over HTTP/1.1 some have to wait and reuse a
  // connection.
  Multi m(tls_, 8);
  // Sent without a copy, so it has to outlive the transfers below.
  const std::string post = Pattern(3 << 20);
  int done = 0;
  std::vector<std::string> errors;
  for (int i = 0; i < 8; ++i) {
    // Shared because the data and done callbacks are stored separately and both need the buffer.
    auto received = std::make_shared<std::string>();
    m.Start(
        {"GET", base_ + "/data", {}, nullptr, 0},
        [received](const Response& head, const char* p, size_t n) {
          EXPECT_EQ(head.status, 200);
          received->append(p, n);
          return true;
        },
        [&, received](Response&& r) {
          ++done;
          if (!r.ok()) errors.push_back(r.Describe());
          EXPECT_EQ(r.http_version, GetParam() ? "1.1" : "2");
          EXPECT_EQ(r.body_bytes, 1 << 20);
          // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of a megabyte.
          EXPECT_TRUE(*received == Pattern(1 << 20));
        });
    m.Start({"POST",
             base_ + "/echo",
             {"X-Client-Token: t" + std::to_string(i)},
             post.data(),
             post.size()},
            nullptr, [&, i](Response&& r) {
              ++done;
              if (!r.ok()) errors.push_back(r.Describe());
              EXPECT_EQ(r.status, 200);
              EXPECT_EQ(r.Header("x-got-bytes"), std::to_string(post.size()));
              EXPECT_EQ(r.Header("x-got-token"), "t" + std::to_string(i));
              EXPECT_EQ(r.Header("x-same"), "yes");
            });
  }
  // Start only queues, so all sixteen are still counted before the first Poll.
  EXPECT_EQ(m.Running(), 16u);
  while (m.Poll(100) > 0) {
  }
  EXPECT_EQ(done, 16);
  // The streamed message is evaluated only when the check fails, and then errors has a first
  // element.
  EXPECT_TRUE(errors.empty()) << errors.front();
  std::lock_guard lk(mu_);
  if (GetParam()) {
    EXPECT_GT(peers_.size(), 1u);  // several HTTP/1.1 connections
    EXPECT_LE(peers_.size(), 8u);  // within the bound
  } else {
    EXPECT_EQ(peers_.size(), 1u);  // every request on one HTTP/2 connection
  }
}

TEST_P(ClientTest, PerformAbortAndErrors) {
  Multi m(tls_, 4);
  Response r = m.Perform({"GET", base_ + "/missing", {}, nullptr, 0});
  // A 404 is still a complete HTTP answer; ok() speaks only of the transport.
  ASSERT_TRUE(r.ok()) << r.Describe();
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nothing here");
  EXPECT_EQ(r.Describe(), "status 404: nothing here");

  // A data callback that refuses ends its transfer.
  Response refused;
  m.Start(
      {"GET", base_ + "/data", {}, nullptr, 0},
      [](const Response&, const char*, size_t) { return false; },
      [&](Response&& x) { refused = std::move(x); });
  while (m.Poll(100) > 0) {
  }
  EXPECT_EQ(refused.code, CURLE_WRITE_ERROR);

  // Abort ends a transfer at once and still reports it.
  bool aborted = false;
  uint64_t id = m.Start({"GET", base_ + "/slow", {}, nullptr, 0}, nullptr,
                        [&](Response&& x) { aborted = x.code == CURLE_ABORTED_BY_CALLBACK; });
  m.Poll(50);
  m.Abort(id);
  // Checked without another Poll, since Multi::Abort runs the done callback itself.
  EXPECT_TRUE(aborted);
  EXPECT_EQ(m.Running(), 0u);

  // Without the client certificate the server refuses the handshake.
  Multi nocert({tls_.ca_cert, "/nonexistent.pem", "/nonexistent.pem"}, 1);
  Response bad = nocert.Perform({"GET", base_ + "/data", {}, nullptr, 0});
  EXPECT_FALSE(bad.ok());
  EXPECT_FALSE(bad.Describe().empty());
  // A server whose certificate the CA did not sign is refused by the client.
  Multi wrongca({tls_.cert, tls_.cert, tls_.key}, 1);
  // The client's own certificate is loaded as the CA here, so the server's chain does not lead to
  // it.
  Response untrusted = wrongca.Perform({"GET", base_ + "/data", {}, nullptr, 0});
  EXPECT_FALSE(untrusted.ok());
}

// A pool spreads transfers over its lanes: data callbacks on the lanes'
// threads, done callbacks on the caller's; requests that ask for HTTP/1.1
// get it; an abort is reported by a later Poll; a pool destroyed with
// transfers in flight calls nothing more.
TEST_P(ClientTest, PoolSpreadsTransfersOverLanes) {
  constexpr int kLanes = 3;
  const std::thread::id caller = std::this_thread::get_id();
  const std::string post = Pattern(2 << 20);
  // Declared outside the block, like the other captured state, so it outlives the pool, whose lane
  // threads may run data callbacks until its destructor has joined them.
  std::mutex seen_mu;
  std::set<std::thread::id> data_threads;
  int done = 0;
  std::vector<std::string> errors;
  {
    Pool pool(tls_, 8, kLanes);
    EXPECT_EQ(pool.lanes(), kLanes);
    for (int i = 0; i < 3 * kLanes; ++i) {
      auto received = std::make_shared<std::string>();
      // Qualified because plain Request means the server's type in this file.
      client::Request get{"GET", base_ + "/data", {}, nullptr, 0};
      get.http1 = true;
      pool.Start(
          std::move(get),
          [&, received](const Response&, const char* p, size_t n) {
            {
              std::lock_guard lk(seen_mu);
              data_threads.insert(std::this_thread::get_id());
            }
            // Needs no lock: a transfer's data callbacks stay on one lane, and the done callback
            // reads the buffer only after the result has crossed the Pool's mutex.
            received->append(p, n);
            return true;
          },
          [&, received, i](Response&& r) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(r.http_version, "1.1");
            ++done;
            if (!r.ok()) errors.push_back(std::to_string(i) + ": " + r.Describe());
            EXPECT_TRUE(*received == Pattern(1 << 20));
          });
    }
    client::Request h1{"POST", base_ + "/echo", {"X-Client-Token: h1"}, post.data(), post.size()};
    h1.http1 = true;
    pool.Start(std::move(h1), nullptr, [&](Response&& r) {
      ++done;
      if (!r.ok()) errors.push_back("post: " + r.Describe());
      EXPECT_EQ(r.http_version, "1.1");
      EXPECT_EQ(r.Header("x-same"), "yes");
    });
    // Exactly ten, even if a lane has already finished some, because the count falls only in the
    // caller's Poll.
    EXPECT_EQ(pool.Running(), 3u * kLanes + 1);
    while (pool.Poll(100) > 0) {
    }
    EXPECT_EQ(done, 3 * kLanes + 1);
    for (auto& e : errors) ADD_FAILURE() << e;
    {
      std::lock_guard lk(seen_mu);
      // No Poll ran between the starts, so choosing the least loaded lane dealt the nine GETs out
      // three to a lane, and each lane thread shows up.
      EXPECT_EQ(data_threads.size(), static_cast<size_t>(kLanes));
      EXPECT_EQ(data_threads.count(caller), 0u);
    }

    bool aborted = false;
    uint64_t id = pool.Start({"GET", base_ + "/slow", {}, nullptr, 0}, nullptr,
                             [&](Response&& x) { aborted = x.code == CURLE_ABORTED_BY_CALLBACK; });
    // May reach the lane together with the start it refers to. Unlike Multi::Abort, the outcome is
    // seen only after a Poll on this thread.
    pool.Abort(id);
    while (pool.Poll(100) > 0) {
    }
    EXPECT_TRUE(aborted);
    pool.Abort(id);  // ended: ignored

    // Left in flight when the pool goes.
    pool.Start({"GET", base_ + "/slow", {}, nullptr, 0}, nullptr,
               [&](Response&&) { ADD_FAILURE() << "a done callback after the pool's end"; });
    // Gives the lane time to begin the transfer; the handler's two-second sleep keeps it
    // unfinished when the block ends and the pool is destroyed.
    pool.Poll(50);
  }
}

// Runs each TEST_P once per protocol, with a readable suffix in place of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Protocols, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Http1Only" : "Http2"; });

TEST(JoinURLTest, NoDoubledSlash) {
  EXPECT_EQ(JoinURL("https://h:1", "/api"), "https://h:1/api");
  EXPECT_EQ(JoinURL("https://h:1/", "/api"), "https://h:1/api");
  EXPECT_EQ(JoinURL("https://h:1//", "/api"), "https://h:1/api");
}

}  // namespace
}  // namespace vsync::client
