// The TLS stream's input: read as it comes, held only while there is some,
// and nothing lost between reads. A real OpenSSL client over loopback TCP
// talks to a TlsStream whose context runs on a thread of its own.
#include "platform/http/tls_stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/tls/tls.h"
#include "tests/testcerts/testcerts.h"

namespace platform::http::internal {
namespace {

using namespace std::chrono_literals;

// How long any one step may take before the test gives up on it (a read
// that never completes is the fault some of these cases look for).
constexpr auto kStepBound = 10s;

// A blocking TLS client on a plain socket; after Handshake, WriteRecords
// hands out the encrypted bytes of a message instead of sending them, for
// the test to send as it likes.
class Client {
 public:
  explicit Client(int port) {
    const auto& c = testcerts::Get().main;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, c.ca_cert.c_str(), nullptr);
    SSL_CTX_use_certificate_file(ctx_, c.client_cert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, c.client_key.c_str(), SSL_FILETYPE_PEM);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool Handshake() { return SSL_connect(ssl_) == 1; }
  void Write(const std::string& s) {
    size_t n = 0;
    ASSERT_EQ(SSL_write_ex(ssl_, s.data(), s.size(), &n), 1);
    ASSERT_EQ(n, s.size());
  }
  // The records of s, encrypted and not sent.
  std::string Records(const std::string& s) {
    BIO* mem = BIO_new(BIO_s_mem());
    BIO* sock = SSL_get_wbio(ssl_);
    BIO_up_ref(sock);
    SSL_set0_wbio(ssl_, mem);
    size_t n = 0;
    EXPECT_EQ(SSL_write_ex(ssl_, s.data(), s.size(), &n), 1);
    char* p = nullptr;
    long len = BIO_get_mem_data(mem, &p);
    std::string out(p, static_cast<size_t>(len));
    SSL_set0_wbio(ssl_, sock);
    return out;
  }
  void SendRaw(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  void CloseNotify() { SSL_shutdown(ssl_); }
  // Ends what it sends (a FIN; closing the socket with the server's
  // session tickets unread would reset the connection instead).
  void EndOutput() { shutdown(fd_, SHUT_WR); }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

class TlsStreamInput : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& c = testcerts::Get().main;
    auto cfg = tls::NewServerConfig(c.ca_cert, c.srv_cert, c.srv_key, "no certificate");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    cfg_ = cfg.value();
    thread_ = std::thread([this] { io_.run(); });
    Connect();
  }
  void TearDown() override {
    Disconnect();
    work_.reset();
    thread_.join();
  }

  // A new connection, through its handshake.
  void Connect() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client_.emplace(acc.local_endpoint().port());
    tcp::socket sock(io_);
    acc.accept(sock);
    OnIo([&] { stream_ = std::make_unique<TlsStream>(std::move(sock), cfg_.ctx.get()); });
    std::promise<boost::system::error_code> hs;
    OnIo([&] {
      stream_->async_handshake(asio::const_buffer(),
                               [&](boost::system::error_code ec) { hs.set_value(ec); });
    });
    ASSERT_TRUE(client_->Handshake());
    auto f = hs.get_future();
    ASSERT_EQ(f.wait_for(kStepBound), std::future_status::ready);
    ASSERT_FALSE(f.get());
  }
  void Disconnect() {
    OnIo([&] { stream_.reset(); });
    client_.reset();
  }

  // Runs f on the stream's thread and returns once it has run.
  template <typename F>
  void OnIo(F f) {
    std::promise<void> done;
    asio::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  struct ReadResult {
    boost::system::error_code ec;
    std::string data;
  };
  // Starts one read of up to n bytes; the future has what it gave.
  std::future<ReadResult> StartRead(size_t n) {
    auto p = std::make_shared<std::promise<ReadResult>>();
    auto buf = std::make_shared<std::string>(n, '\0');
    OnIo([&] {
      stream_->async_read_some(asio::buffer(*buf),
                               [p, buf](boost::system::error_code ec, size_t got) {
                                 p->set_value({ec, buf->substr(0, got)});
                               });
    });
    return p->get_future();
  }
  // Reads until n bytes have come (or a read fails).
  std::string ReadExactly(size_t n) {
    std::string got;
    while (got.size() < n) {
      auto f = StartRead(n - got.size());
      if (f.wait_for(kStepBound) != std::future_status::ready) {
        ADD_FAILURE() << "a read did not complete; " << got.size() << " of " << n << " bytes";
        return got;
      }
      ReadResult r = f.get();
      if (r.ec) {
        ADD_FAILURE() << r.ec.message();
        return got;
      }
      got += r.data;
    }
    return got;
  }
  size_t Capacity() {
    size_t c = 0;
    OnIo([&] { c = stream_->InputCapacity(); });
    return c;
  }
  // Waits until the server's socket holds `bytes` unread bytes.
  void WaitUnread(size_t bytes) {
    auto until = std::chrono::steady_clock::now() + kStepBound;
    size_t avail = 0;
    while (std::chrono::steady_clock::now() < until) {
      OnIo([&] {
        boost::system::error_code ec;
        avail = stream_->socket().available(ec);
      });
      if (avail == bytes) return;
      std::this_thread::yield();
    }
    ADD_FAILURE() << "the server's socket holds " << avail << " bytes, not " << bytes;
  }

  asio::io_context io_{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
      asio::make_work_guard(io_)};
  tls::ServerConfig cfg_;
  std::optional<Client> client_;
  std::unique_ptr<TlsStream> stream_;
  std::thread thread_;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Between messages a connection holds no input buffer: not after its
// handshake, not after a small message, not after a stream of 64 KiB reads.
TEST_F(TlsStreamInput, HeldOnlyWhileInputIsAtHand) {
  auto waiting = StartRead(100);
  EXPECT_EQ(Capacity(), 0u);
  client_->Write("hello");
  ASSERT_EQ(waiting.wait_for(kStepBound), std::future_status::ready);
  EXPECT_EQ(waiting.get().data, "hello");

  const std::string big = Pattern(3 << 20);
  std::thread writer([&] {
    for (size_t off = 0; off < big.size(); off += 64 * 1024)
      client_->Write(big.substr(off, 64 * 1024));
    client_->Write("end");
  });
  EXPECT_EQ(ReadExactly(big.size() + 3), big + "end");
  writer.join();

  waiting = StartRead(100);
  EXPECT_EQ(Capacity(), 0u);
  client_->Write("again");
  ASSERT_EQ(waiting.wait_for(kStepBound), std::future_status::ready);
  EXPECT_EQ(waiting.get().data, "again");
}

// What arrives while no read waits (the stream's thread saw the socket
// become readable with no one to tell) is read by the next read.
TEST_F(TlsStreamInput, InputThatCameWhileNoReadWaitedIsRead) {
  const std::string records = client_->Records("while nobody read");
  client_->SendRaw(records);
  WaitUnread(records.size());
  OnIo([] {});  // the thread has been woken since the bytes came
  auto r = StartRead(100);
  ASSERT_EQ(r.wait_for(kStepBound), std::future_status::ready);
  ReadResult got = r.get();
  EXPECT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.data, "while nobody read");
}

// A record that comes in pieces is kept across reads, and each piece is
// read as it comes: the read completes once the last one is in.
TEST_F(TlsStreamInput, RecordInPiecesIsKeptAcrossReads) {
  const std::string message = Pattern(12000);
  const std::string records = client_->Records(message);
  ASSERT_GT(records.size(), message.size());
  auto r = StartRead(message.size());
  const size_t cuts[] = {3, 5, 2000, records.size() - 1};
  size_t off = 0;
  for (size_t cut : cuts) {
    client_->SendRaw(records.substr(off, cut - off));
    WaitUnread(0);  // taken by the waiting read once it has come
    EXPECT_NE(r.wait_for(0ms), std::future_status::ready) << "after " << cut << " bytes";
    off = cut;
  }
  client_->SendRaw(records.substr(off));
  ASSERT_EQ(r.wait_for(kStepBound), std::future_status::ready);
  ReadResult got = r.get();
  EXPECT_FALSE(got.ec) << got.ec.message();
  EXPECT_EQ(got.data, message);
}

// A peer that goes ends the read waiting for it: with close_notify or
// without, it is the end of input.
TEST_F(TlsStreamInput, PeerClosingEndsTheWaitingRead) {
  struct Case {
    const char* name;
    bool close_notify;
  };
  bool first = true;
  for (const Case& c : {Case{"close_notify", true}, Case{"without close_notify", false}}) {
    SCOPED_TRACE(c.name);
    if (!first) {
      Disconnect();
      Connect();
    }
    first = false;
    auto r = StartRead(100);
    EXPECT_EQ(Capacity(), 0u);
    if (c.close_notify) client_->CloseNotify();
    client_->EndOutput();
    ASSERT_EQ(r.wait_for(kStepBound), std::future_status::ready);
    EXPECT_EQ(r.get().ec, asio::error::eof);
  }
}

}  // namespace
}  // namespace platform::http::internal
