#include "platform/http/admission.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace platform::http::internal {
namespace {

namespace ip = boost::asio::ip;

// A real client's first flight: one record holding the ClientHello.
std::string RealClientHello() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, BIO_new(BIO_s_mem()), out);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string hello(data, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  return hello;
}

// The handshake bytes of a one-record flight cut into records of at most
// size bytes each.
std::string Refragment(const std::string& flight, size_t size) {
  std::string body = flight.substr(5), out;
  for (size_t off = 0; off < body.size(); off += size) {
    std::string part = body.substr(off, size);
    out += flight.substr(0, 3);
    out += static_cast<char>(part.size() >> 8);
    out += static_cast<char>(part.size() & 0xff);
    out += part;
  }
  return out;
}

TEST(ScanClientHello, TellsWholeFromPartFromOther) {
  const std::string hello = RealClientHello();
  ASSERT_GT(hello.size(), 100u);
  ASSERT_EQ(hello[0], 22);
  const std::string fragmented = Refragment(hello, 100);
  std::string huge = hello.substr(0, 5) + std::string("\x01\x00\x50\x00", 4);  // 20 KiB
  std::string not_hello = hello;
  not_hello[5] = 2;  // a ServerHello
  std::string alert = hello;
  alert[0] = 21;
  std::string long_record = hello;
  long_record[3] = 0x48;  // 18 KiB record
  struct {
    const char* what;
    std::string bytes;
    HelloScan want;
  } cases[] = {
      {"nothing", "", HelloScan::kIncomplete},
      {"record header only", hello.substr(0, 5), HelloScan::kIncomplete},
      {"half", hello.substr(0, hello.size() / 2), HelloScan::kIncomplete},
      {"all but the last byte", hello.substr(0, hello.size() - 1), HelloScan::kIncomplete},
      {"whole", hello, HelloScan::kComplete},
      {"whole, more behind it", hello + "xyz", HelloScan::kComplete},
      {"in records of 100 bytes", fragmented, HelloScan::kComplete},
      {"in records, the last cut", fragmented.substr(0, fragmented.size() - 1),
       HelloScan::kIncomplete},
      {"message header split over records", Refragment(hello, 2), HelloScan::kComplete},
      {"larger than waited for", huge, HelloScan::kOther},
      {"another handshake message", not_hello, HelloScan::kOther},
      {"not a handshake record", alert, HelloScan::kOther},
      {"record too long for TLS", long_record, HelloScan::kOther},
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", HelloScan::kOther},
      {"SSLv2-style hello", std::string("\x80\x2e\x01\x03\x01", 5), HelloScan::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanClientHello(c.bytes), c.want) << c.what;
}

TEST(PeerKey, GroupsByAddressAndIpv6Prefix) {
  auto key = [](const char* a) { return PeerKey(ip::make_address(a)); };
  EXPECT_EQ(key("127.0.0.1"), key("::ffff:127.0.0.1"));
  EXPECT_NE(key("127.0.0.1"), key("127.0.0.2"));
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff::7"));  // one /64
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_NE(key("::1"), key("127.0.0.1"));
}

// Connections admitted in order; dropped[i] says whether connection i was
// told to give way.
class AdmissionTest : public ::testing::Test {
 protected:
  Admission::Ticket Admit(Admission& a, const std::string& peer, bool hello = false) {
    size_t i = dropped_.size();
    dropped_.push_back(false);
    return a.Admit(peer, hello, [this, i] { dropped_[i] = true; });
  }
  std::vector<bool> dropped_;
};

TEST_F(AdmissionTest, PerPeerBoundDisplacesThatPeersOldestSilentOne) {
  Admission a(100, 3);
  Admit(a, "A", true);  // 0: whole ClientHello
  Admit(a, "A");        // 1
  Admit(a, "B");        // 2: another peer
  Admit(a, "A");        // 3
  EXPECT_EQ(dropped_, (std::vector<bool>{false, false, false, false}));
  Admit(a, "A");  // 4: A is full; 1 is its oldest without a whole ClientHello
  EXPECT_EQ(dropped_, (std::vector<bool>{false, true, false, false, false}));
  EXPECT_EQ(a.PeerCount("A"), 3u);
  EXPECT_EQ(a.PeerCount("B"), 1u);
  Admit(a, "A", true);  // 5: the newcomer is never refused, even with a hello
  EXPECT_TRUE(dropped_[3]);
  Admit(a, "A");  // 6: 4 goes
  EXPECT_TRUE(dropped_[4]);
  Admit(a, "A");  // 7: only whole ones but 6: 6 goes (the oldest silent)
  EXPECT_TRUE(dropped_[6]);
  EXPECT_FALSE(dropped_[0]);
  EXPECT_FALSE(dropped_[5]);
  EXPECT_FALSE(dropped_[2]);
}

TEST_F(AdmissionTest, WithNoSilentOneLeftTheOldestGoes) {
  Admission a(100, 2);
  Admit(a, "A", true);  // 0
  Admit(a, "A", true);  // 1
  Admit(a, "A");        // 2: 0 goes, the oldest of those with a whole ClientHello
  EXPECT_EQ(dropped_, (std::vector<bool>{true, false, false}));
}

TEST_F(AdmissionTest, TotalBoundDisplacesTheOldestSilentOneOfAnyPeer) {
  Admission a(3, 10);
  Admit(a, "A", true);  // 0
  Admit(a, "B");        // 1
  Admit(a, "C");        // 2
  Admit(a, "D");        // 3: 1 goes, not the older 0
  EXPECT_EQ(dropped_, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(a.Size(), 3u);
  EXPECT_EQ(a.PeerCount("B"), 0u);
}

TEST_F(AdmissionTest, HelloAndRemoveUpdateTheTable) {
  Admission a(100, 2);
  auto t0 = Admit(a, "A");
  auto t1 = Admit(a, "A");
  a.HelloReceived(t0);  // 0 now has a whole ClientHello: 1 is the one to go
  Admit(a, "A");        // 2
  EXPECT_EQ(dropped_, (std::vector<bool>{false, true, false}));
  a.Remove(t0);
  a.Remove(t1);  // already dropped: nothing happens
  a.HelloReceived(t1);
  EXPECT_EQ(a.PeerCount("A"), 1u);
  Admit(a, "A");  // 3: room for it
  EXPECT_EQ(dropped_, (std::vector<bool>{false, true, false, false}));
  // Out of descriptors: the first in the order of displacement goes.
  EXPECT_TRUE(a.DropOne());
  EXPECT_TRUE(dropped_[2]);
  EXPECT_TRUE(a.DropOne());
  EXPECT_TRUE(dropped_[3]);
  EXPECT_FALSE(a.DropOne());
  EXPECT_EQ(a.Size(), 0u);
}

}  // namespace
}  // namespace platform::http::internal
