#include "platform/http/admission.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/testcerts/client_hello.h"

namespace platform::http::internal {
namespace {

namespace ip = boost::asio::ip;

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
  const std::string hello = testcerts::ClientHelloBytes();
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

// Connections admitted in order; dropped_[i] says whether connection i was
// closed ('d') or not ('-').
class AdmissionTest : public ::testing::Test {
 protected:
  Admission::Ticket Admit(Admission& a, const std::string& peer, bool hello = false) {
    size_t i = dropped_.size();
    dropped_.push_back('-');
    return a.Admit(peer, hello, [this, i] { dropped_[i] = 'd'; });
  }
  std::string dropped_;
};

// Silent connections are bounded by time and by the total only: a peer may
// hold many; its handshakes past the ClientHello are bounded, the oldest
// going first, whether the newest came with its ClientHello or sent it later.
TEST_F(AdmissionTest, PerPeerBoundHoldsHandshakesPastTheClientHello) {
  Admission a(100, 2);
  for (int i = 0; i < 5; ++i) Admit(a, "A");  // 0-4: silent
  EXPECT_EQ(dropped_, "-----");
  auto t5 = Admit(a, "A", true);  // 5
  auto t6 = Admit(a, "A");        // 6
  Admit(a, "B", true);            // 7: another peer's
  Admit(a, "A", true);            // 8: A has two handshakes now
  EXPECT_EQ(dropped_, "---------");
  EXPECT_EQ(a.PeerHandshakes("A"), 2u);
  a.HelloReceived(t6);  // a third: 5 goes
  EXPECT_EQ(dropped_, "-----d---");
  Admit(a, "A", true);  // 9: 6 goes, the older by its accept
  EXPECT_EQ(dropped_, "-----dd---");
  EXPECT_EQ(a.PeerHandshakes("A"), 2u);
  EXPECT_EQ(a.PeerCount("A"), 7u);
  EXPECT_EQ(a.PeerHandshakes("B"), 1u);
  a.HelloReceived(t5);  // dropped already: nothing happens
  EXPECT_EQ(dropped_, "-----dd---");
}

// Past the total bound the peer holding the most connections without a
// whole ClientHello gives way, its oldest of those; with none such left, the
// oldest handshake of the peer holding the most.
TEST_F(AdmissionTest, TotalBoundTakesFromThePeerHoldingTheMost) {
  Admission a(7, 10);
  Admit(a, "A");        // 0: the oldest of all
  Admit(a, "B", true);  // 1
  Admit(a, "B", true);  // 2
  Admit(a, "B");        // 3
  Admit(a, "C");        // 4
  Admit(a, "C");        // 5
  Admit(a, "C");        // 6
  Admit(a, "D");        // 7: C holds the most silent ones: its oldest, 4
  EXPECT_EQ(dropped_, "----d---");
  Admit(a, "E");  // 8: C again (two against one)
  EXPECT_EQ(dropped_, "----dd---");
  EXPECT_EQ(a.Size(), 7u);
}

TEST_F(AdmissionTest, TotalBoundWithOnlyHandshakesTakesFromThePeerHoldingTheMost) {
  Admission a(3, 10);
  Admit(a, "A", true);  // 0
  Admit(a, "B", true);  // 1
  Admit(a, "B", true);  // 2
  Admit(a, "C", true);  // 3: B's oldest, not the older 0
  EXPECT_EQ(dropped_, "-d--");
}

TEST_F(AdmissionTest, RemoveAndDropOne) {
  Admission a(100, 2);
  auto t0 = Admit(a, "A");
  Admit(a, "A");
  Admit(a, "B");
  a.Remove(t0);
  a.Remove(t0);  // again: nothing happens
  EXPECT_EQ(a.PeerCount("A"), 1u);
  EXPECT_EQ(a.Size(), 2u);
  // Out of descriptors: the total bound's choice goes. (A and B hold one
  // each: either.)
  EXPECT_TRUE(a.DropOne());
  EXPECT_TRUE(a.DropOne());
  EXPECT_FALSE(a.DropOne());
  EXPECT_EQ(dropped_, "-dd");
  EXPECT_EQ(a.Size(), 0u);
  EXPECT_EQ(a.PeerCount("A"), 0u);
}

}  // namespace
}  // namespace platform::http::internal
