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

// Connections admitted in order; acted_[i] says what became of connection
// i: '-' nothing, 'p' parked, 'd' dropped.
class AdmissionTest : public ::testing::Test {
 protected:
  Admission::Ticket Admit(Admission& a, const std::string& peer, bool hello = false) {
    size_t i = acted_.size();
    acted_.push_back('-');
    Admission::Hooks h;
    h.drop = [this, i] { acted_[i] = 'd'; };
    h.park = [this, i] { acted_[i] = 'p'; };
    return a.Admit(peer, hello, std::move(h));
  }
  std::string acted_;
};

TEST_F(AdmissionTest, PerPeerBoundParksThatPeersOldestSilentOne) {
  Admission a(100, 3);
  Admit(a, "A", true);  // 0: whole ClientHello
  Admit(a, "A");        // 1
  Admit(a, "B");        // 2: another peer
  Admit(a, "A");        // 3
  EXPECT_EQ(acted_, "----");
  Admit(a, "A");  // 4: A is full; 1 is its oldest without a whole ClientHello
  EXPECT_EQ(acted_, "-p---");
  EXPECT_EQ(a.PeerCount("A"), 3u);
  EXPECT_EQ(a.PeerCount("B"), 1u);
  EXPECT_EQ(a.Parked(), 1u);
  EXPECT_EQ(a.Size(), 5u);  // parked ones still count in all
  Admit(a, "A", true);      // 5: the newcomer is never refused, even with a hello
  Admit(a, "A");            // 6
  Admit(a, "A");            // 7
  EXPECT_EQ(acted_, "-p-pp-p-");
  EXPECT_EQ(a.PeerCount("A"), 3u);  // 0, 5 and 7
}

TEST_F(AdmissionTest, PerPeerBoundWithNoSilentOneDropsTheOldest) {
  Admission a(100, 2);
  Admit(a, "A", true);  // 0
  Admit(a, "A", true);  // 1
  Admit(a, "A");        // 2: 0 goes, the oldest of those with a whole ClientHello
  EXPECT_EQ(acted_, "d--");
  EXPECT_EQ(a.Size(), 2u);
}

TEST_F(AdmissionTest, TotalBoundDropsParkedThenSilentThenTheRest) {
  Admission a(4, 2);
  Admit(a, "A", true);  // 0
  Admit(a, "B");        // 1
  Admit(a, "B");        // 2
  Admit(a, "B");        // 3: 1 parked
  EXPECT_EQ(acted_, "-p--");
  Admit(a, "C");  // 4: all four taken: the parked one goes first
  EXPECT_EQ(acted_, "-d---");
  Admit(a, "D");  // 5: then the oldest silent one of any peer, not the older 0
  EXPECT_EQ(acted_, "-dd---");
  Admit(a, "E", true);  // 6: 3 goes
  Admit(a, "F", true);  // 7: 4 goes
  Admit(a, "G", true);  // 8: 5 goes, the last silent one
  EXPECT_EQ(acted_, "-ddddd---");
  Admit(a, "H", true);  // 9: none silent left: the oldest, 0
  EXPECT_EQ(acted_, "dddddd----");
  EXPECT_EQ(a.Size(), 4u);
}

TEST_F(AdmissionTest, HelloAndRemoveUpdateTheTable) {
  Admission a(100, 2);
  auto t0 = Admit(a, "A");
  auto t1 = Admit(a, "A");
  a.HelloReceived(t0);  // 0 now has a whole ClientHello: 1 is the one to go
  auto t2 = Admit(a, "A");
  EXPECT_EQ(acted_, "-p-");
  a.HelloReceived(t1);  // parked: stays parked
  EXPECT_EQ(a.PeerCount("A"), 2u);
  a.Remove(t1);  // closed at its time limit
  EXPECT_EQ(a.Parked(), 0u);
  a.Remove(t0);
  a.Remove(t0);  // again: nothing happens
  EXPECT_EQ(a.PeerCount("A"), 1u);
  Admit(a, "A");  // 3: room for it
  EXPECT_EQ(acted_, "-p--");
  // Out of descriptors: the first in the order of the total bound goes.
  EXPECT_TRUE(a.DropOne());
  EXPECT_EQ(acted_, "-pd-");
  a.Remove(t2);
  EXPECT_TRUE(a.DropOne());
  EXPECT_EQ(acted_, "-pdd");
  EXPECT_FALSE(a.DropOne());
  EXPECT_EQ(a.Size(), 0u);
}

}  // namespace
}  // namespace platform::http::internal
