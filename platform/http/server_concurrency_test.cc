// Handlers that block, clients that stall, bodies that stall, and graceful
// shutdown: none of them may hold up other requests, and nothing may grow
// without bound meanwhile.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/pool.h"
#include "platform/http/server_test_util.h"
#include "tests/testcerts/client_hello.h"

namespace platform::http::servertest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ConcurrencyTest : public ProtoTest {
 protected:
  void SetUp() override {
    ProtoTest::SetUp();
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Handle("/block", [this](ResponseWriter& w, Request&) {
      entered_.Set();
      release_.Wait();
      w.Write("released");
    });
  }
  void TearDown() override {
    release_.Set();
    ProtoTest::TearDown();
  }
  sync::Event entered_;
  sync::Event release_;
};

TEST_P(ConcurrencyTest, BlockedHandlerDoesNotHoldOtherConnections) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  for (int i = 0; i < 3; ++i) {
    Response r = testing::Get(Client(), Url("/fast"));
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "fast");
  }
  release_.Set();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

// Several streams on one HTTP/2 connection (one HTTP/1.1 connection each on
// the other protocol): the blocked one is released only when all the others
// are done, so they must have been served while it waited.
TEST_P(ConcurrencyTest, BlockedStreamDoesNotHoldItsNeighbours) {
  std::vector<testing::RequestSpec> specs = {{"GET", Url("/block"), ""}};
  for (int i = 0; i < 8; ++i) specs.push_back({"GET", Url("/fast"), ""});
  size_t fast_done = 0;
  std::vector<size_t> order;
  auto rs = testing::DoAll(Client(), specs, [&](size_t i, const Response&) {
    order.push_back(i);
    if (i != 0 && ++fast_done == specs.size() - 1) release_.Set();
  });
  ASSERT_EQ(order.size(), specs.size());
  EXPECT_EQ(order.back(), 0u);
  for (const auto& r : rs) EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(rs[0].body, "released");
  if (h2()) {
    for (const auto& r : rs) EXPECT_EQ(r.http_version, 20);
  }
}

// A client that stops reading a large body blocks that handler's Write (the
// server does not buffer the body) while other clients are served.
TEST_P(ConcurrencyTest, StalledReaderBlocksOnlyItsHandler) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kTotal = 256ull << 20;
  std::atomic<size_t> written{0};
  // Shared with the handler: its Set can still be returning when the test ends.
  auto handler_done = std::make_shared<sync::Event>();
  Handle("/big", [&, handler_done](ResponseWriter& w, Request&) {
    std::string piece(kPiece, 'z');
    w.header().Set("Content-Length", std::to_string(kTotal));
    for (size_t sent = 0; sent < kTotal; sent += kPiece) {
      WriteResult r = w.Write(piece);
      if (r.err) break;
      written += r.n;
    }
    handler_done->Set();
  });
  sync::Event stalled, resume;
  size_t received = 0;
  auto o = Client();
  o.on_body = [&](std::string_view piece) {
    received += piece.size();
    if (!stalled.IsSet()) {
      stalled.Set();
      resume.Wait();
    }
    return true;
  };
  Response big;
  std::thread t([&] { big = testing::Get(o, Url("/big")); });
  ASSERT_TRUE(stalled.WaitFor(10s));
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
  // The handler is held up by the stalled client: what it could write is
  // bounded by socket buffers and the flow-control window, far below the body.
  // (What it must not write gives no event to wait for: a while is given.)
  size_t w1 = written.load();
  std::this_thread::sleep_for(300ms);
  size_t w2 = written.load();
  EXPECT_LT(w2, 64u << 20) << "the server buffered a body its client does not read";
  EXPECT_LT(w2 - w1, 16u << 20);
  resume.Set();
  t.join();
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(received, kTotal);
  // The client can have the last bytes before the handler's last write has
  // returned to it.
  ASSERT_TRUE(handler_done->WaitFor(10s));
  EXPECT_EQ(written.load(), kTotal);
}

// A large response read unevenly (the client pausing now and then, so that
// the socket fills and drains while the handler writes): every byte arrives
// once and in order, whichever way each piece took to the socket.
TEST_P(ConcurrencyTest, UnevenReaderGetsEveryByteInOrder) {
  constexpr size_t kPiece = 256 * 1024;
  constexpr size_t kPieces = 96;
  // Piece i is the byte 'a' + i % 26 followed by its index in 8 digits,
  // repeated: a piece sent twice, lost or out of place shows.
  auto piece_of = [](size_t i) {
    std::string unit =
        std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i + 10000000);
    std::string p;
    while (p.size() < kPiece) p += unit;
    p.resize(kPiece);
    return p;
  };
  Handle("/ordered", [&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Length", std::to_string(kPiece * kPieces));
    for (size_t i = 0; i < kPieces; ++i) {
      if (w.Write(piece_of(i)).err) return;
    }
  });
  std::string expected;
  for (size_t i = 0; i < kPieces; ++i) expected += piece_of(i);
  size_t at = 0, calls = 0, mismatch = std::string::npos;
  auto o = Client();
  o.on_body = [&](std::string_view piece) {
    if (mismatch == std::string::npos && expected.compare(at, piece.size(), piece) != 0) {
      mismatch = at;
    }
    at += piece.size();
    if (++calls % 16 == 0) std::this_thread::sleep_for(2ms);  // a slow stretch
    return true;
  };
  Response r = testing::Get(o, Url("/ordered"));
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(at, expected.size());
  EXPECT_EQ(mismatch, std::string::npos) << "the body differs from byte " << mismatch;
}

// A stalled request body: the handler's per-read bound fires, the handler
// answers, and the server serves others meanwhile and afterwards.
TEST_P(ConcurrencyTest, ReadTimeoutEndsAStalledBody) {
  std::atomic<bool> timed_out{false};
  std::string read_error;
  sync::Event handler_done;
  Handle("/slow-up", [&](ResponseWriter& w, Request& r) {
    r.body->SetReadTimeout(300ms);
    std::string got;
    auto start = Clock::now();
    platform::Error e = ReadAll(*r.body, got);
    if (e) {
      EXPECT_GE(Clock::now() - start, 250ms);
      read_error = e.message();
      timed_out = true;
      Error(w, "stalled", 408);
    }
    handler_done.Set();
  });
  // An upload that sends a first part and then nothing until released.
  sync::Event body_release;
  std::thread uploader([&] {
    auto o = Client();
    o.headers = {"Expect:"};
    o.timeout_ms = 20000;
    // libcurl reads the body through this callback; it blocks after 1000
    // bytes until the test lets it go, then gives up.
    struct Src {
      size_t sent = 0;
      sync::Event* release;
    } src{0, &body_release};
    testing::Response r =
        testing::Upload(o, Url("/slow-up"), 100000, [&src](char* buf, size_t len) -> long {
          if (src.sent < 1000) {
            size_t n = std::min(len, 1000 - src.sent);
            memset(buf, 'u', n);
            src.sent += n;
            return static_cast<long>(n);
          }
          src.release->Wait();
          return -1;  // abort
        });
    (void)r;
  });
  ASSERT_TRUE(handler_done.WaitFor(10s));
  EXPECT_TRUE(timed_out.load());
  EXPECT_NE(read_error.find("i/o timeout"), std::string::npos) << read_error;
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
  body_release.Set();
  uploader.join();
  EXPECT_EQ(testing::Get(Client(), Url("/fast")).body, "fast");
}

// Bodies of no declared length end only with their stream (on HTTP/2) or
// their connection's last chunk: many of them at once on one connection,
// their handlers writing in pieces and ending together, so the last frames
// of several streams leave in one write while the client is still behind
// on their earlier bytes. Each response must end, whole, with no wait for
// more bytes from the server. Several rounds, one connection each.
TEST_P(ConcurrencyTest, ManyUnsizedBodiesAtOnceAllEnd) {
  constexpr int kStreams = 24;
  constexpr int kRounds = 6;
  auto body_of = [](int i) {
    std::string b(40000 + static_cast<size_t>(i) * 7919, '\0');
    for (size_t j = 0; j < b.size(); ++j) b[j] = static_cast<char>('a' + (j * 31 + i) % 26);
    return b;
  };
  Handle("/unsized", [&](ResponseWriter& w, Request& r) {
    std::string body = body_of(std::stoi(r.raw_query.substr(2)));
    for (size_t at = 0; at < body.size(); at += 16384) {
      if (w.Write(std::string_view(body).substr(at, 16384)).err) return;
      w.Flush();
    }
  });
  auto o = Client();
  o.timeout_ms = 20000;  // a stalled response fails the round well before the test's limit
  for (int round = 0; round < kRounds; ++round) {
    std::vector<testing::RequestSpec> specs;
    for (int i = 0; i < kStreams; ++i) {
      specs.push_back({"GET", Url("/unsized?n=" + std::to_string(i)), ""});
    }
    auto rs = testing::DoAll(o, specs);
    for (int i = 0; i < kStreams; ++i) {
      ASSERT_TRUE(rs[i].ok()) << "round " << round << " stream " << i << ": " << rs[i].error;
      EXPECT_EQ(rs[i].status, 200);
      EXPECT_TRUE(rs[i].header.Get("Content-Length").empty());
      EXPECT_EQ(rs[i].body, body_of(i)) << "round " << round << " stream " << i;
    }
  }
}

INSTANTIATE_BOTH_PROTOCOLS(ConcurrencyTest);

// Hundreds of requests multiplexed on one HTTP/2 connection: at most the 250
// streams the server allows are in their handlers at once (each on a pool
// thread); the client queues the rest, and every one is served.
TEST(StreamLimit, AtMost250StreamsAtOnceOnOneConnection) {
  ServerFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  bool released = false;  // guarded by mu
  // Each handler holds its stream until 250 are in their handlers at once
  // (or, should the client never open so many, until a deadline), so the
  // peak does not depend on how fast a loaded machine opens streams.
  f.Handle("/slow", [&](ResponseWriter& w, Request&) {
    {
      std::unique_lock lk(mu);
      peak = std::max(peak, ++running);
      if (running >= 250) released = true;
      cv.notify_all();
      cv.wait_for(lk, 5s, [&] { return released; });
      released = true;
      --running;
    }
    w.Write("ok");
  });
  f.StartServer();
  std::vector<testing::RequestSpec> specs(300, testing::RequestSpec{"GET", f.Url("/slow"), ""});
  auto rs = testing::DoAll(ClientFor(Proto::kHttp2, testcerts::Get().main), specs);
  for (const auto& r : rs) ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_LE(peak, 250);
  EXPECT_GT(peak, 100);  // past libcurl's own default: the server's limit is what holds
  f.StopServer();
}

// HTTP/2 frames made by hand over mutual TLS: what libcurl and nghttp never
// send (more streams than the server allows at once).
class H2Wire {
 public:
  struct Frame {
    uint8_t type = 0;
    uint8_t flags = 0;
    int32_t stream = 0;
    size_t length = 0;  // the payload's, as the frame's head gives it
    std::string payload;
  };

  H2Wire(int port, const testcerts::Set& s) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate_chain_file(ctx_, s.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, s.client_key.c_str(), SSL_FILETYPE_PEM);
    static const unsigned char kAlpn[] = "\x02h2";
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{20, 0};  // a read that gets nothing fails the test instead of hanging it
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Wire() {
    if (deflater_) nghttp2_hd_deflate_del(deflater_);
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  // The server's SETTINGS_MAX_CONCURRENT_STREAMS, once Start has run.
  uint32_t max_streams = 0;

  // The preface and an empty SETTINGS; the server's SETTINGS acknowledged,
  // and the acknowledgement of ours received: from here on the server's
  // limits are in force.
  bool Start() {
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    AppendFrame(out, 0x4, 0, 0, "");
    if (!Write(out)) return false;
    bool got_settings = false, got_ack = false;
    while (!got_settings || !got_ack) {
      Frame f;
      if (!Read(f)) return false;
      if (f.type != 0x4) continue;
      if (f.flags & 0x1) {
        got_ack = true;
      } else {
        got_settings = true;
        for (size_t at = 0; at + 6 <= f.payload.size(); at += 6) {
          const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data() + at);
          if (((p[0] << 8) | p[1]) == NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) {
            max_streams = (uint32_t{p[2]} << 24) | (p[3] << 16) | (p[4] << 8) | p[5];
          }
        }
        std::string ack;
        AppendFrame(ack, 0x4, 0x1, 0, "");
        if (!Write(ack)) return false;
      }
    }
    return true;
  }

  // A GET without body (HEADERS with END_STREAM and END_HEADERS).
  void AppendGet(std::string& out, int32_t id, const std::string& path) {
    auto nv = [](const char* k, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(k)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(k),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string get = "GET", https = "https", host = "127.0.0.1";
    nghttp2_nv nva[] = {nv(":method", get), nv(":scheme", https), nv(":authority", host),
                        nv(":path", path)};
    std::string block(nghttp2_hd_deflate_bound(deflater_, nva, 4), '\0');
    ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(block.data()),
                                      block.size(), nva, 4);
    block.resize(n > 0 ? static_cast<size_t>(n) : 0);
    AppendFrame(out, 0x1, 0x1 | 0x4, id, block);
  }

  bool Write(std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next frame; false when the connection ended or nothing came in time.
  bool Read(Frame& f) {
    if (!Fill(9)) return false;
    size_t len = (static_cast<uint8_t>(in_[0]) << 16) | (static_cast<uint8_t>(in_[1]) << 8) |
                 static_cast<uint8_t>(in_[2]);
    if (!Fill(9 + len)) return false;
    f.type = static_cast<uint8_t>(in_[3]);
    f.flags = static_cast<uint8_t>(in_[4]);
    f.stream = static_cast<int32_t>(
        ((static_cast<uint8_t>(in_[5]) & 0x7f) << 24) | (static_cast<uint8_t>(in_[6]) << 16) |
        (static_cast<uint8_t>(in_[7]) << 8) | static_cast<uint8_t>(in_[8]));
    f.length = len;
    f.payload = in_.substr(9, len);
    in_.erase(0, 9 + len);
    return true;
  }

  // The ":status" of a response HEADERS frame (unpadded, no priority), read
  // through the connection's header table; every HEADERS frame must pass
  // here, in order.
  std::string Status(const Frame& f) {
    std::string status;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(f.payload.data());
    size_t left = f.payload.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, 1);
      if (n < 0) return "inflate failed";
      p += n;
      left -= static_cast<size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        if (std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          status.assign(reinterpret_cast<char*>(nv.value), nv.valuelen);
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return status;
      }
      if (left == 0 && !(flags & NGHTTP2_HD_INFLATE_EMIT)) return "truncated";
    }
  }

 private:
  static void AppendFrame(std::string& out, uint8_t type, uint8_t flags, int32_t id,
                          std::string_view payload) {
    size_t len = payload.size();
    char h[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8),
                 static_cast<char>(len),       static_cast<char>(type),
                 static_cast<char>(flags),     static_cast<char>((id >> 24) & 0x7f),
                 static_cast<char>(id >> 16),  static_cast<char>(id >> 8),
                 static_cast<char>(id)};
    out.append(h, 9);
    out.append(payload);
  }
  bool Fill(size_t n) {
    char buf[16384];
    while (in_.size() < n) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r <= 0) return false;
      in_.append(buf, static_cast<size_t>(r));
    }
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_;
};

// A client that opens more streams than the 250 the server allows: each
// stream past the limit is refused (RST_STREAM with REFUSED_STREAM, which
// clients retry), while the connection and the streams within the limit go
// on and are answered.
TEST(StreamLimit, StreamsPastTheLimitAreRefusedAndTheConnectionGoesOn) {
  constexpr int kLimit = 250, kExtra = 10;
  ServerFixture f;
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  sync::Event release;
  f.Handle("/hold", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lk(mu);
      ++entered;
      cv.notify_all();
    }
    release.Wait();
    w.Write("held");
  });
  f.Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
  f.StartServer();
  struct Stop {
    ServerFixture& f;
    sync::Event& release;
    ~Stop() {
      release.Set();  // whatever fails below, the handlers end
      f.StopServer();
    }
  } stop{f, release};

  H2Wire wire(f.port(), testcerts::Get().main);
  ASSERT_TRUE(wire.ok());
  ASSERT_TRUE(wire.Start());
  EXPECT_EQ(wire.max_streams, static_cast<uint32_t>(kLimit));
  std::string out;
  for (int i = 0; i < kLimit + kExtra; ++i) wire.AppendGet(out, 1 + 2 * i, "/hold");
  ASSERT_TRUE(wire.Write(out));

  // The extra streams are refused while the others are in their handlers.
  std::set<int32_t> refused;
  std::map<int32_t, std::string> status;
  std::set<int32_t> ended;
  auto take = [&](const H2Wire::Frame& fr) {
    if (fr.type == 0x7) ADD_FAILURE() << "GOAWAY: the connection was given up";
    if (fr.type == 0x3) {
      uint32_t code = fr.payload.size() >= 4 ? (static_cast<uint8_t>(fr.payload[0]) << 24 |
                                                static_cast<uint8_t>(fr.payload[1]) << 16 |
                                                static_cast<uint8_t>(fr.payload[2]) << 8 |
                                                static_cast<uint8_t>(fr.payload[3]))
                                             : 0;
      EXPECT_EQ(code, NGHTTP2_REFUSED_STREAM) << "stream " << fr.stream;
      refused.insert(fr.stream);
    }
    if (fr.type == 0x1) status[fr.stream] = wire.Status(fr);
    if ((fr.type == 0x0 || fr.type == 0x1) && (fr.flags & 0x1)) ended.insert(fr.stream);
  };
  while (refused.size() < static_cast<size_t>(kExtra)) {
    H2Wire::Frame fr;
    ASSERT_TRUE(wire.Read(fr)) << refused.size() << " streams refused so far";
    take(fr);
    if (fr.type == 0x7) return;
  }
  for (int32_t id : refused) EXPECT_GT(id, 2 * kLimit) << "a stream within the limit was refused";
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, 20s, [&] { return entered == kLimit; })) << entered;
  }
  release.Set();
  while (ended.size() < static_cast<size_t>(kLimit)) {
    H2Wire::Frame fr;
    ASSERT_TRUE(wire.Read(fr)) << ended.size() << " streams answered so far";
    take(fr);
    if (fr.type == 0x7) return;
  }
  for (int i = 0; i < kLimit; ++i) EXPECT_EQ(status[1 + 2 * i], "200") << "stream " << 1 + 2 * i;
  // The same connection serves a new stream.
  const int32_t next = 1 + 2 * (kLimit + kExtra);
  out.clear();
  wire.AppendGet(out, next, "/fast");
  ASSERT_TRUE(wire.Write(out));
  while (!ended.count(next)) {
    H2Wire::Frame fr;
    ASSERT_TRUE(wire.Read(fr)) << "no answer on the connection after the refusals";
    take(fr);
    if (fr.type == 0x7) return;
  }
  EXPECT_EQ(status[next], "200");
  EXPECT_EQ(entered, kLimit) << "a refused stream reached a handler";
}

// Where a response's END_STREAM goes. With its length declared (by the
// handler, or by the server for a short body) it rides on the DATA frame
// with the last bytes: a client that has every byte it was told of and not
// the end resets the stream, and the server's library ends a connection
// with many such resets. After earlier frames that is a frame with the last
// byte alone, which a client whose buffer filled mid-frame still reads
// before it goes by the length. With no length declared, the end is an
// empty DATA frame of its own after the last bytes, which a client that
// holds back its parser mid-frame still takes in. No body: the end is on
// the HEADERS.
TEST(StreamEnd, EndRidesOnTheLastBytesWhenTheLengthIsDeclared) {
  enum class End { kOnLastData, kEmptyData, kOnHeaders };
  struct Case {
    const char* name;
    bool declared;               // the handler sets Content-Length
    std::vector<size_t> pieces;  // written in turn, each flushed
    End end;
    size_t end_frame;  // kOnLastData: the bytes of the frame with END_STREAM
  } cases[] = {
      {"DeclaredOneWrite", true, {5000}, End::kOnLastData, 5000},
      {"DeclaredManyFrames", true, {40000}, End::kOnLastData, 1},
      {"DeclaredFlushedPieces", true, {10000, 1, 16375, 9000}, End::kOnLastData, 1},
      {"ShortLengthByTheServer", false, {300}, End::kOnLastData, 300},
      {"UnsizedFlushedPieces", false, {20000, 7, 20000}, End::kEmptyData, 0},
      {"NoBody", true, {}, End::kOnHeaders, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t total = 0;
    for (size_t p : c.pieces) total += p;
    const std::string body = Payload(total, total);
    ServerFixture f;
    f.Handle("/end", [&](ResponseWriter& w, Request&) {
      if (c.declared) w.header().Set("Content-Length", std::to_string(total));
      size_t at = 0;
      for (size_t p : c.pieces) {
        if (w.Write(std::string_view(body).substr(at, p)).err) return;
        at += p;
        // A short unsized body is left to the server to size.
        if (c.declared || c.pieces.size() > 1) w.Flush();
      }
    });
    f.StartServer();
    struct Stop {
      ServerFixture& f;
      ~Stop() { f.StopServer(); }
    } stop{f};

    H2Wire wire(f.port(), testcerts::Get().main);
    ASSERT_TRUE(wire.ok());
    ASSERT_TRUE(wire.Start());
    std::string out;
    wire.AppendGet(out, 1, "/end");
    ASSERT_TRUE(wire.Write(out));
    std::string status, got;
    bool headers_end = false;
    std::vector<H2Wire::Frame> data;  // the stream's DATA frames, payloads dropped
    for (;;) {
      H2Wire::Frame fr;
      ASSERT_TRUE(wire.Read(fr)) << "the stream did not end";
      ASSERT_NE(fr.type, 0x3) << "the stream was reset";
      ASSERT_NE(fr.type, 0x7) << "the connection was given up";
      if (fr.stream != 1) continue;
      if (fr.type == 0x1) {
        status = wire.Status(fr);
        headers_end = fr.flags & 0x1;
      }
      if (fr.type == 0x0) {
        got += fr.payload;
        fr.payload.clear();
        data.push_back(fr);
      }
      if (fr.flags & 0x1) break;
    }
    EXPECT_EQ(status, "200");
    EXPECT_TRUE(got == body) << "got " << got.size() << " bytes of " << body.size();
    switch (c.end) {
      case End::kOnHeaders:
        EXPECT_TRUE(headers_end);
        EXPECT_TRUE(data.empty());
        break;
      case End::kOnLastData:
        EXPECT_FALSE(headers_end);
        ASSERT_FALSE(data.empty());
        EXPECT_TRUE(data.back().flags & 0x1);
        EXPECT_EQ(data.back().length, c.end_frame) << "0: the end came in an empty frame";
        break;
      case End::kEmptyData:
        EXPECT_FALSE(headers_end);
        ASSERT_GE(data.size(), 2u);
        EXPECT_EQ(data.back().length, 0u) << "the end came on a frame with bytes";
        EXPECT_FALSE(data[data.size() - 2].flags & 0x1);
        break;
    }
  }
}

// The handler pool grows while every thread is busy, up to its cap (further
// tasks wait their turn), and shrinks back when idle.
TEST(HandlerPool, GrowsToCapQueuesAndShrinks) {
  HandlerPool pool(3, 200ms);
  sync::Event release;
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.Submit([&] {
      ++started;
      release.Wait();
      ++finished;
    });
  }
  for (int i = 0; i < 200 && started.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  // A fourth start must not come: no event to wait for, a while is given.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(started.load(), 3);  // the cap: two tasks wait
  EXPECT_EQ(pool.Threads(), 3u);
  release.Set();
  for (int i = 0; i < 200 && finished.load() < 5; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), 5);
  // A task submitted while threads idle reuses one of them.
  sync::Event ran;
  pool.Submit([&] { ran.Set(); });
  EXPECT_TRUE(ran.WaitFor(5s));
  EXPECT_LE(pool.Threads(), 3u);
  for (int i = 0; i < 300 && pool.Threads() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Threads(), 0u);
}

// Threads are woken one at a time, each calling the next: a burst of tasks
// that each wait for all the others still gets a thread for every task.
TEST(HandlerPool, BurstOfBlockingTasksGetsAThreadEach) {
  constexpr int kTasks = 64;
  HandlerPool pool(kTasks, 10s);
  // Half the threads exist and idle beforehand, so the burst both wakes
  // idle threads and starts new ones.
  std::atomic<int> warm{0}, warm_done{0};
  sync::Event release;
  for (int i = 0; i < kTasks / 2; ++i) {
    pool.Submit([&] {
      ++warm;
      release.Wait();
      ++warm_done;
    });
  }
  for (int i = 0; i < 500 && warm.load() < kTasks / 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(warm.load(), kTasks / 2);
  release.Set();
  for (int i = 0; i < 500 && warm_done.load() < kTasks / 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(warm_done.load(), kTasks / 2);
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> done{0};
  for (int i = 0; i < kTasks; ++i) {
    pool.Submit([&] {
      std::unique_lock lk(mu);
      ++arrived;
      cv.notify_all();
      if (cv.wait_for(lk, 10s, [&] { return arrived == kTasks; })) ++done;
    });
  }
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 10s, [&] { return arrived == kTasks; }))
      << arrived << " of " << kTasks << " tasks started";
  lk.unlock();
  for (int i = 0; i < 500 && done.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), kTasks);
}

// No wake-up is lost: short tasks submitted from several threads, with pauses
// that let the pool's threads watch, sleep and time out (idle timeout of a
// millisecond) between them, all run.
TEST(HandlerPool, ShortTasksFromManyThreadsAllRun) {
  HandlerPool pool(8, 1ms);
  constexpr int kSubmitters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> ran{0};
  std::vector<std::thread> submitters;
  for (int t = 0; t < kSubmitters; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        pool.Submit([&] { ++ran; });
        if ((i + t) % 97 == 0)
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (t + 1)));
      }
    });
  }
  for (auto& s : submitters) s.join();
  for (int i = 0; i < 1000 && ran.load() < kSubmitters * kEach; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(ran.load(), kSubmitters * kEach);
}

// ---------------------------------------------------------------------------
// Unauthenticated peers

// A TCP connection to the server from a given loopback address.
int ConnectFrom(const char* from, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  return fd;
}

void Send(int fd, std::string_view bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Whether the server has closed fd, waiting for it up to timeout (0: only
// what has happened by now). What the server sent first (its handshake
// flight, to a peer that sent a whole ClientHello) is read and dropped.
bool ClosedBy(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
    if (n > 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
}

// Waits until the server answers a ClientHello sent on fd (its flight is
// readable): it has taken the ClientHello as whole by then.
bool Answered(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 5000) == 1;
}

class HandshakeLimits : public ::testing::Test, public ServerFixture {
 protected:
  void Start(ServerOptions opts) {
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    StartServer(opts);
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    StopServer();
  }
  int Peer(const char* from) { return fds_.emplace_back(ConnectFrom(from, port())); }
  // A real client's request from the address, and how long it took.
  std::chrono::milliseconds Served(const char* from) {
    ClientOptions o = ClientFor(Proto::kHttp2, testcerts::Get().main);
    o.local_address = from;
    o.timeout_ms = 20000;
    auto start = Clock::now();
    Response r = testing::Get(o, Url("/fast"));
    EXPECT_EQ(r.status, 200) << from << ": " << r.error;
    EXPECT_EQ(r.body, "fast");
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }
  std::vector<int> fds_;
};

// A peer that sends nothing, or only part of a ClientHello, is closed at the
// hello limit; one whose ClientHello is whole has the handshake's limit.
// Each cut is logged as a read timeout. Meanwhile a real client is served
// at once: accepting never waits for them.
TEST_F(HandshakeLimits, SilentAndTricklingPeersAreCutAtTheHelloLimit) {
  ServerOptions opts;
  opts.hello_timeout = 700ms;
  opts.handshake_timeout = 2500ms;
  opts.max_handshakes = 3;  // full with the peers below: a real client still gets in
  Start(opts);
  StderrFile log;
  const std::string hello = testcerts::ClientHelloBytes();
  ASSERT_GT(hello.size(), 50u);
  auto start = Clock::now();
  int silent = Peer("127.0.0.1");
  int partial = Peer("127.0.0.2");
  Send(partial, std::string_view(hello).substr(0, hello.size() / 2));
  int whole = Peer("127.0.0.3");
  Send(whole, hello);
  // The server has the whole ClientHello before the next connection
  // displaces someone (it must then be the silent or the partial peer).
  ASSERT_TRUE(Answered(whole));
  EXPECT_LT(Served("127.0.0.4"), 600ms);

  // The real client displaced one of the two without a whole ClientHello;
  // the other goes at the hello limit.
  EXPECT_TRUE(ClosedBy(silent, 5s));
  EXPECT_TRUE(ClosedBy(partial, 5s));
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_FALSE(ClosedBy(whole, 0ms));  // past the hello limit, inside its own
  EXPECT_TRUE(ClosedBy(whole, 10s));
  EXPECT_GE(Clock::now() - start, 2400ms);
  EXPECT_TRUE(log.WaitFor(": i/o timeout\n", 2, 5s)) << log.Text();
  std::string err = log.Text();
  // A displaced connection is not logged: two timeouts, nothing else.
  EXPECT_EQ(Count(err, "http: TLS handshake error from 127.0.0."), 2u) << err;
  EXPECT_EQ(Count(err, "http: TLS handshake error from 127.0.0.3:"), 1u) << err;
  EXPECT_NE(err.find("->127.0.0.3:"), std::string::npos) << err;
}

// A peer may hold many silent connections (each bounded in time), but only
// so many handshakes past the ClientHello: the next one closes its oldest.
// Nothing of that is logged.
TEST_F(HandshakeLimits, PastThePeerBoundItsOldestHandshakeGoes) {
  ServerOptions opts;
  opts.hello_timeout = 30s;  // nothing is cut by time here
  opts.handshake_timeout = 30s;
  opts.max_handshakes_per_peer = 2;
  Start(opts);
  StderrFile log;
  const std::string hello = testcerts::ClientHelloBytes();
  std::vector<int> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(Peer("127.0.0.1"));
  int h1 = Peer("127.0.0.1");
  Send(h1, hello);
  ASSERT_TRUE(Answered(h1));
  int h2 = Peer("127.0.0.1");
  Send(h2, hello);
  ASSERT_TRUE(Answered(h2));
  int other = Peer("127.0.0.2");
  Send(other, hello);
  ASSERT_TRUE(Answered(other));
  EXPECT_LT(Served("127.0.0.1"), 1000ms);
  EXPECT_TRUE(ClosedBy(h1, 5s));
  for (int fd : silent) EXPECT_FALSE(ClosedBy(fd, 0ms));
  EXPECT_FALSE(ClosedBy(h2, 0ms));
  EXPECT_FALSE(ClosedBy(other, 0ms));
  EXPECT_EQ(Count(log.Text(), "http: TLS handshake error"), 0u) << log.Text();
}

// Past the total bound a newcomer closes the oldest silent connection of
// the peer holding the most of them; other peers' connections stay.
TEST_F(HandshakeLimits, PastTheTotalBoundThePeerHoldingTheMostGivesWay) {
  ServerOptions opts;
  opts.hello_timeout = 30s;
  opts.handshake_timeout = 30s;
  opts.max_handshakes = 5;
  Start(opts);
  StderrFile log;
  const std::string hello = testcerts::ClientHelloBytes();
  int h = Peer("127.0.0.2");
  Send(h, hello);
  ASSERT_TRUE(Answered(h));
  int a1 = Peer("127.0.0.1");
  int a2 = Peer("127.0.0.1");
  int a3 = Peer("127.0.0.1");
  int b = Peer("127.0.0.2");  // five in all
  EXPECT_LT(Served("127.0.0.3"), 1000ms);
  EXPECT_TRUE(ClosedBy(a1, 5s));
  for (int fd : {h, a2, a3, b}) EXPECT_FALSE(ClosedBy(fd, 0ms));
  int c = Peer("127.0.0.3");  // five again
  EXPECT_LT(Served("127.0.0.4"), 1000ms);
  EXPECT_TRUE(ClosedBy(a2, 5s));
  for (int fd : {h, a3, b, c}) EXPECT_FALSE(ClosedBy(fd, 0ms));
  EXPECT_EQ(Count(log.Text(), "http: TLS handshake error"), 0u) << log.Text();
}

// ---------------------------------------------------------------------------
// Graceful shutdown

class ShutdownTest : public ::testing::TestWithParam<Proto>, public ServerFixture {
 protected:
  void SetUp() override {
    Handle("/fast", [](ResponseWriter& w, Request&) { w.Write("fast"); });
    Handle("/block", [this](ResponseWriter& w, Request&) {
      entered_.Set();
      release_.Wait();
      w.Write("released");
    });
    StartServer();
  }
  void TearDown() override {
    release_.Set();
    if (serve_thread_.joinable()) serve_thread_.join();
    server_.reset();
  }
  ClientOptions Client() const { return ClientFor(GetParam(), testcerts::Get().main); }
  sync::Event entered_, release_;
};

TEST_P(ShutdownTest, IdleServerStopsAtOnce) {
  // A connection that served a request and now idles must not hold
  // Shutdown.
  testing::Session idle(Client());
  ASSERT_EQ(idle.Do("GET", Url("/fast")).status, 200);
  ASSERT_EQ(idle.Do("GET", Url("/fast")).status, 200);
  EXPECT_EQ(idle.connects(), 1);
  auto start = Clock::now();
  platform::Error e = server_->Shutdown(Clock::now() + 10s);
  EXPECT_FALSE(e) << e.message();
  EXPECT_LT(Clock::now() - start, 5s);
  serve_thread_.join();
  EXPECT_TRUE(Server::IsServerClosed(serve_err_));
  // No longer accepting.
  Response r = testing::Get(Client(), Url("/fast"));
  EXPECT_FALSE(r.ok());
}

TEST_P(ShutdownTest, WaitsForRequestInProgress) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  auto shutdown =
      std::async(std::launch::async, [&] { return server_->Shutdown(Clock::now() + 10s); });
  // Shutdown does not return while the handler runs (a return that must not
  // come gives no event to wait for: a while is given to it).
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout)
      << "Shutdown returned with a request in progress";
  release_.Set();
  platform::Error e = shutdown.get();
  EXPECT_FALSE(e) << e.message();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

TEST_P(ShutdownTest, MissedDeadlineIsReportedAndRequestGoesOn) {
  Response blocked;
  std::thread t([&] { blocked = testing::Get(Client(), Url("/block")); });
  ASSERT_TRUE(entered_.WaitFor(10s));
  auto start = Clock::now();
  platform::Error e = server_->Shutdown(Clock::now() + 300ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  EXPECT_GE(Clock::now() - start, 250ms);
  serve_thread_.join();
  EXPECT_TRUE(Server::IsServerClosed(serve_err_));
  // The request still running is not cut off.
  release_.Set();
  t.join();
  EXPECT_EQ(blocked.status, 200) << blocked.error;
  EXPECT_EQ(blocked.body, "released");
}

INSTANTIATE_BOTH_PROTOCOLS(ShutdownTest);

// The destructor ends connections at once; a handler blocked in Write on a
// client that does not read gets an error instead of hanging the server.
class ServerLifetime : public ::testing::TestWithParam<Proto> {};

TEST_P(ServerLifetime, DestructorUnblocksWritingHandler) {
  ServerFixture f;
  std::atomic<bool> write_failed{false};
  sync::Event stalled, resume;
  f.Handle("/endless", [&](ResponseWriter& w, Request&) {
    std::string piece(256 * 1024, 'e');
    for (;;) {
      if (w.Write(piece).err) {
        write_failed = true;
        return;
      }
    }
  });
  f.StartServer();
  auto o = ClientFor(GetParam(), testcerts::Get().main);
  o.timeout_ms = 20000;
  o.on_body = [&](std::string_view) {
    if (!stalled.IsSet()) {
      stalled.Set();
      resume.Wait();
    }
    return false;
  };
  std::thread t([&] { testing::Get(o, f.Url("/endless")); });
  ASSERT_TRUE(stalled.WaitFor(10s));
  platform::Error e = f.server().Shutdown(Clock::now() + 100ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  // Destroy the server while the handler is blocked writing.
  f.Kill();
  EXPECT_TRUE(write_failed.load());
  resume.Set();
  t.join();
}

INSTANTIATE_BOTH_PROTOCOLS(ServerLifetime);

// Servers destroyed while their handlers are finishing: whichever thread lets
// go of a connection last, nothing of it (its timers, its socket, a
// handler's task) may outlive the server's I/O contexts; the sanitizers
// report a use after free otherwise. Each round's order is up to the
// scheduler, hence many rounds, with the handlers let go just before or
// while the destructor runs.
class TeardownTest : public ::testing::TestWithParam<Proto> {};

TEST_P(TeardownTest, DestroyedWithHandlersInFlight) {
  constexpr int kRounds = 40;
  constexpr size_t kRequests = 6;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServerFixture f;
    std::mutex mu;
    std::condition_variable cv;
    size_t entered = 0;
    sync::Event release;
    f.Handle("/hold", [&](ResponseWriter& w, Request& r) {
      {
        std::lock_guard lk(mu);
        ++entered;
        cv.notify_all();
      }
      release.Wait();
      std::string body;
      (void)ReadAll(*r.body, body);  // fails once the connection is gone
      w.Write("released");
    });
    ServerOptions opts;
    opts.io_threads = 1 + round % 2;
    f.StartServer(opts);
    auto o = ClientFor(GetParam(), testcerts::Get().main);
    o.timeout_ms = 20000;
    o.headers = {"Expect:"};
    std::vector<testing::RequestSpec> specs(
        kRequests, testing::RequestSpec{"POST", f.Url("/hold"), std::string(300000, 'b')});
    std::thread client([&] { testing::DoAll(o, specs); });
    bool all_in;
    {
      std::unique_lock lk(mu);
      all_in = cv.wait_for(lk, 20s, [&] { return entered == kRequests; });
    }
    EXPECT_TRUE(all_in) << entered << " handlers entered";
    std::thread releaser;
    if (round % 2 == 0) {
      release.Set();
    } else {
      releaser = std::thread([&] { release.Set(); });
    }
    f.Kill();
    if (releaser.joinable()) releaser.join();
    client.join();
    if (!all_in) break;
  }
}

INSTANTIATE_BOTH_PROTOCOLS(TeardownTest);

}  // namespace
}  // namespace platform::http::servertest
