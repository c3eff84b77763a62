// Admission of connections that have not yet authenticated: the bookkeeping
// that keeps unauthenticated peers from starving the server of handshakes.
//
// Every accepted connection is admitted at once (accepting never waits) and
// stays in the table until its TLS handshake ends. Two bounds hold:
//   - per peer (an IPv4 address, or an IPv6 /64: one host's share), so that
//     one peer's flood gives way to itself and never to others;
//   - in total, so that file descriptors and memory stay bounded.
// A new connection past a bound displaces an older one of the same scope:
// first the oldest that has not sent a complete ClientHello (a real client
// sends its whole ClientHello with its first bytes; a silent or trickling
// peer does not), then the oldest of the rest. The newcomer is never the
// one refused: a real client arriving in a flood is served, not turned away
// while silent connections hold the slots.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::http::internal {

// The scope a peer address is counted in: the IPv4 address (also when it
// comes IPv4-mapped), or the first 64 bits of an IPv6 address.
std::string PeerKey(const boost::asio::ip::address& addr);

// What the first bytes of a connection hold, as far as admission cares.
enum class HelloScan {
  kIncomplete,  // a TLS handshake record whose ClientHello is not all here
  kComplete,    // a whole ClientHello
  kOther,       // not a ClientHello OpenSSL takes (or too large to wait
                // for here): the TLS library decides what becomes of it
};
// Scans TLS records from the start of bytes (the ClientHello may span
// several records).
HelloScan ScanClientHello(std::string_view bytes);

class Admission {
 public:
  using Ticket = uint64_t;
  // Both bounds are at least 1.
  Admission(size_t max_total, size_t max_per_peer);

  // Admits a connection from peer; hello: its ClientHello is complete.
  // drop is called (without the lock held, from this call) when the
  // connection later has to give way to a newer one; it must not call back
  // into the Admission. Before returning, calls drop of each connection
  // displaced by this one. Any thread.
  Ticket Admit(const std::string& peer, bool hello, std::function<void()> drop);
  // The connection's ClientHello is complete now. Any thread.
  void HelloReceived(Ticket t);
  // The handshake has ended (done, failed or dropped). Any thread.
  void Remove(Ticket t);
  // Drops the first connection in the order of displacement (out of file
  // descriptors: each dropped connection frees one). False when there is
  // none. Any thread.
  bool DropOne();

  size_t Size() const;
  size_t PeerCount(const std::string& peer) const;

 private:
  struct Entry {
    std::string peer;
    bool hello = false;
    std::function<void()> drop;
  };
  struct Sets {
    std::set<Ticket> waiting;  // no complete ClientHello yet
    std::set<Ticket> hello;
    size_t size() const { return waiting.size() + hello.size(); }
    bool empty() const { return waiting.empty() && hello.empty(); }
    Ticket First() const { return waiting.empty() ? *hello.begin() : *waiting.begin(); }
  };
  // Takes t out of the table; returns its drop function.
  std::function<void()> TakeLocked(Ticket t);

  const size_t max_total_;
  const size_t max_per_peer_;
  mutable std::mutex mu_;
  Ticket next_ = 0;                              // guarded by mu_
  std::unordered_map<Ticket, Entry> entries_;    // guarded by mu_
  Sets all_;                                     // guarded by mu_
  std::unordered_map<std::string, Sets> peers_;  // guarded by mu_
};

}  // namespace platform::http::internal
