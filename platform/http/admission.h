// Admission of connections that have not yet authenticated: the bookkeeping
// that keeps unauthenticated peers from starving the server of handshakes.
//
// Every accepted connection is admitted at once (accepting never waits) and
// stays in the table until it is closed or authenticated. A connection that
// has not sent a whole ClientHello costs little (a socket and the bytes it
// sent; its time limit is short); one past it costs a TLS session and the
// server's share of the key exchange. So two bounds hold:
//   - per peer (an IPv4 address, or an IPv6 /64: one host's share), on the
//     handshakes past the ClientHello: a peer's next whole ClientHello past
//     it closes that peer's oldest handshake;
//   - in total, on every connection in the table, so that file descriptors
//     and memory stay bounded: a newcomer past it closes the oldest
//     connection without a whole ClientHello of the peer that holds the
//     most of those (with none such left, the oldest handshake of the peer
//     that holds the most). One peer's flood thus gives way to itself,
//     never to others.
// The newcomer is never the one refused: a real client arriving in a flood
// is served, not turned away while silent connections hold the slots.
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
#include <utility>
#include <vector>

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
  // drop closes the connection; it is called without the lock held (from
  // this call or a later one, once at most) and must not call back into the
  // Admission. Before returning, drops the connections that give way to
  // this one. Any thread.
  Ticket Admit(const std::string& peer, bool hello, std::function<void()> drop);
  // The connection's ClientHello is complete now; drops what gives way to
  // it. Any thread.
  void HelloReceived(Ticket t);
  // The connection is closed or authenticated. Any thread.
  void Remove(Ticket t);
  // Drops the connection the total bound would drop next (out of file
  // descriptors: each dropped connection frees one). False when there is
  // none. Any thread.
  bool DropOne();

  size_t Size() const;
  // The connections of peer, and of those its handshakes past the
  // ClientHello.
  size_t PeerCount(const std::string& peer) const;
  size_t PeerHandshakes(const std::string& peer) const;

 private:
  struct Entry {
    std::string peer;
    bool hello;
    std::function<void()> drop;
  };
  struct Peer {
    std::set<Ticket> waiting;  // no whole ClientHello yet
    std::set<Ticket> hello;
    size_t size() const { return waiting.size() + hello.size(); }
  };
  // Makes room for one more connection (of peer, with a whole ClientHello
  // when hello); appends the drop functions of those that go.
  void MakeRoomLocked(const std::string& peer, bool hello,
                      std::vector<std::function<void()>>& drops);
  Ticket TotalVictimLocked() const;
  void InsertLocked(Ticket t, const std::string& peer, bool hello);
  // A peer's place in the orders of peers, taken out before its sets
  // change and put back after.
  void UnindexLocked(const std::string& key, const Peer& p);
  void IndexLocked(const std::string& key, const Peer& p);
  // Takes t out of the table; returns its drop function.
  std::function<void()> TakeLocked(Ticket t);

  const size_t max_total_;
  const size_t max_per_peer_;
  mutable std::mutex mu_;
  Ticket next_ = 0;                              // guarded by mu_
  std::unordered_map<Ticket, Entry> entries_;    // guarded by mu_
  std::unordered_map<std::string, Peer> peers_;  // guarded by mu_
  // Peers by how many connections without, and with, a whole ClientHello
  // they hold, most last.
  std::set<std::pair<size_t, std::string>> by_waiting_;  // guarded by mu_
  std::set<std::pair<size_t, std::string>> by_hello_;    // guarded by mu_
};

}  // namespace platform::http::internal
