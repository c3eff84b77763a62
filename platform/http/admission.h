// Admission of connections that have not yet authenticated: the bookkeeping
// that keeps unauthenticated peers from starving the server of handshakes.
//
// Every accepted connection is admitted at once (accepting never waits) and
// stays in the table until it is closed or authenticated. Two bounds hold:
//   - per peer (an IPv4 address, or an IPv6 /64: one host's share), on the
//     connections being served, so that one peer's flood gives way to
//     itself and never to others;
//   - in total, on every connection in the table, so that file descriptors
//     and memory stay bounded.
// A newcomer past a bound is admitted and an older connection of the same
// scope gives way: first the oldest that has not sent a whole ClientHello
// (a real client sends its ClientHello with its first bytes; a silent or
// trickling peer does not), then the oldest of the rest. The newcomer is
// never the one refused: a real client arriving in a flood is served, not
// turned away while silent connections hold the slots.
//
// Past the per-peer bound, the connection that gives way is parked rather
// than closed: no longer read or counted for its peer, it stays open until
// its time limit closes it. A flood that opens a connection again as soon as
// one is closed then runs at the pace of that time limit, not as fast as
// the machine can accept and close (which would starve everything else of
// processor time). Parked connections count in the total bound and are the
// first to be closed there.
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
  // How admission acts on a connection; both are called without the lock
  // held, and must not call back into the Admission.
  struct Hooks {
    std::function<void()> drop;  // close it now
    std::function<void()> park;  // stop serving it; it stays until its time limit
  };
  // Both bounds are at least 1.
  Admission(size_t max_total, size_t max_per_peer);

  // Admits a connection from peer; hello: its ClientHello is complete.
  // Before returning, acts on each connection that gives way to it. Any
  // thread.
  Ticket Admit(const std::string& peer, bool hello, Hooks hooks);
  // The connection's ClientHello is complete now (nothing if it was parked).
  // Any thread.
  void HelloReceived(Ticket t);
  // The connection is closed or authenticated. Any thread.
  void Remove(Ticket t);
  // Drops the first connection in the order of the total bound (out of file
  // descriptors: each dropped connection frees one). False when there is
  // none. Any thread.
  bool DropOne();

  size_t Size() const;
  size_t Parked() const;
  // The connections of peer being served (not parked).
  size_t PeerCount(const std::string& peer) const;

 private:
  enum class State { kWaiting, kHello, kParked };
  struct Entry {
    std::string peer;
    State state;
    Hooks hooks;
  };
  struct Sets {
    std::set<Ticket> waiting;  // no whole ClientHello yet
    std::set<Ticket> hello;
    size_t size() const { return waiting.size() + hello.size(); }
    bool empty() const { return waiting.empty() && hello.empty(); }
    Ticket First() const { return waiting.empty() ? *hello.begin() : *waiting.begin(); }
  };
  // Takes t out of the table; returns its hooks.
  Hooks TakeLocked(Ticket t);
  // The next to go at the total bound.
  Ticket FirstLocked() const;

  const size_t max_total_;
  const size_t max_per_peer_;
  mutable std::mutex mu_;
  Ticket next_ = 0;                              // guarded by mu_
  std::unordered_map<Ticket, Entry> entries_;    // guarded by mu_
  Sets all_;                                     // guarded by mu_
  std::set<Ticket> parked_;                      // guarded by mu_
  std::unordered_map<std::string, Sets> peers_;  // guarded by mu_
};

}  // namespace platform::http::internal
