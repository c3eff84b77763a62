/*
 * Reduces a connection's address and first bytes to a peer key and a ClientHello verdict, and
 * keeps a table of admitted connections within its two bounds. Each change updates three views
 * under one lock: entries by ticket, each peer's two ticket sets, and the orders of peers by
 * count. Connections that give way are taken out under the lock, and their drop functions run
 * after it is released. Tickets only grow, so the first ticket in a peer's set is its oldest
 * connection.
 */
#include "platform/http/admission.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::http::internal {

std::string PeerKey(const boost::asio::ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
    // The first 64 bits of a mapped address are all zero, so without this step every IPv4 client
    // arriving that way would share one key.
    if (v6.is_v4_mapped()) {
      auto b = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes();
      return std::string(reinterpret_cast<const char*>(b.data()), b.size());
    }
    auto b = v6.to_bytes();
    // Eight bytes: never equal to an IPv4 key (four).
    return std::string(reinterpret_cast<const char*>(b.data()), 8);
  }
  auto b = addr.to_v4().to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

namespace {
constexpr unsigned char kHandshakeRecord = 22;
constexpr unsigned char kClientHello = 1;
// Larger records are not TLS (2^14 bytes of plain text at most).
constexpr size_t kMaxRecord = 16384;
// A real ClientHello takes a few hundred bytes to a few KiB; a larger one
// goes to the TLS library as it is (bounded by the handshake's time limit
// and by its own size limit) rather than being buffered here.
constexpr size_t kMaxHello = 16384;
}  // namespace

// Keeps nothing between calls, so bytes must start at the connection's first byte each time. It
// walks the records, gathers the four-byte message header even when records split it, and counts
// the bytes after it.
HelloScan ScanClientHello(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  unsigned char head[4];
  size_t head_len = 0;
  size_t body = 0;  // handshake bytes seen after the message header
  size_t off = 0;
  for (;;) {
    // off moves only past records that are wholly here, so it never exceeds n and the subtraction
    // cannot wrap.
    if (n - off < 5) return HelloScan::kIncomplete;
    size_t len = static_cast<size_t>(p[off + 3]) << 8 | p[off + 4];
    if (p[off] != kHandshakeRecord || p[off + 1] != 3 || len == 0 || len > kMaxRecord) {
      return HelloScan::kOther;
    }
    size_t have = std::min(len, n - off - 5);
    const unsigned char* q = p + off + 5;
    size_t i = 0;
    while (head_len < 4 && i < have) head[head_len++] = q[i++];
    // With records of two bytes, the first two fill head and add nothing here; each later one adds
    // two.
    body += have - i;
    if (head_len == 4) {
      if (head[0] != kClientHello) return HelloScan::kOther;
      // The length is 24 bits, high byte first: 00 50 00 is 20480, above kMaxHello, so the answer
      // is kOther without waiting for the rest.
      size_t msg = static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3];
      if (msg > kMaxHello) return HelloScan::kOther;
      if (body >= msg) return HelloScan::kComplete;
    }
    if (have < len) return HelloScan::kIncomplete;
    off += 5 + len;
  }
}

// With a total bound of 0, MakeRoomLocked would go on to look for a victim in an empty table.
Admission::Admission(size_t max_total, size_t max_per_peer)
    : max_total_(std::max<size_t>(max_total, 1)),
      max_per_peer_(std::max<size_t>(max_per_peer, 1)) {}

Admission::Ticket Admission::Admit(const std::string& peer, bool hello,
                                   std::function<void()> drop) {
  std::vector<std::function<void()>> drops;
  Ticket t;
  {
    std::lock_guard lk(mu_);
    t = ++next_;
    // Room is made before t is inserted, so the newcomer cannot be picked as the victim.
    MakeRoomLocked(peer, hello, drops);
    entries_.emplace(t, Entry{peer, hello, std::move(drop)});
    InsertLocked(t, peer, hello);
  }
  for (auto& d : drops) {
    if (d) d();
  }
  return t;
}

void Admission::HelloReceived(Ticket t) {
  std::vector<std::function<void()>> drops;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(t);
    if (it == entries_.end() || it->second.hello) return;
    it->second.hello = true;
    // Past the peer's bound its oldest handshake goes (t is not among them
    // yet, and keeps the peer's record while they go).
    Peer& p = peers_.at(it->second.peer);
    while (p.hello.size() >= max_per_peer_) drops.push_back(TakeLocked(*p.hello.begin()));
    UnindexLocked(it->second.peer, p);
    p.waiting.erase(t);
    p.hello.insert(t);
    IndexLocked(it->second.peer, p);
  }
  for (auto& d : drops) {
    if (d) d();
  }
}

void Admission::Remove(Ticket t) {
  std::function<void()> keep;
  {
    std::lock_guard lk(mu_);
    keep = TakeLocked(t);
  }
  // keep (and what it holds) goes without the lock held.
}

bool Admission::DropOne() {
  std::function<void()> d;
  {
    std::lock_guard lk(mu_);
    if (entries_.empty()) return false;
    d = TakeLocked(TotalVictimLocked());
  }
  if (d) d();
  return true;
}

size_t Admission::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t Admission::PeerCount(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.size();
}

size_t Admission::PeerHandshakes(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.hello.size();
}

void Admission::MakeRoomLocked(const std::string& peer, bool hello,
                               std::vector<std::function<void()>>& drops) {
  if (hello) {
    // The peer is looked up again each round because TakeLocked erases its record with its last
    // connection, which would leave the iterator dangling.
    for (auto p = peers_.find(peer); p != peers_.end() && p->second.hello.size() >= max_per_peer_;
         p = peers_.find(peer)) {
      drops.push_back(TakeLocked(*p->second.hello.begin()));
    }
  }
  while (entries_.size() >= max_total_) drops.push_back(TakeLocked(TotalVictimLocked()));
}

// Needs a non-empty table. Peers with equal counts are ordered by key, so the greatest key gives
// way.
Admission::Ticket Admission::TotalVictimLocked() const {
  if (!by_waiting_.empty()) return *peers_.at(by_waiting_.rbegin()->second).waiting.begin();
  return *peers_.at(by_hello_.rbegin()->second).hello.begin();
}

void Admission::InsertLocked(Ticket t, const std::string& peer, bool hello) {
  Peer& p = peers_[peer];
  UnindexLocked(peer, p);
  (hello ? p.hello : p.waiting).insert(t);
  IndexLocked(peer, p);
}

// Finds the pairs by the present set sizes, so it must run before the sets change; otherwise a
// stale pair would stay behind.
void Admission::UnindexLocked(const std::string& key, const Peer& p) {
  by_waiting_.erase({p.waiting.size(), key});
  by_hello_.erase({p.hello.size(), key});
}

// Zero counts are left out, which lets TotalVictimLocked take an empty by_waiting_ to mean that no
// connection is still waiting.
void Admission::IndexLocked(const std::string& key, const Peer& p) {
  if (!p.waiting.empty()) by_waiting_.insert({p.waiting.size(), key});
  if (!p.hello.empty()) by_hello_.insert({p.hello.size(), key});
}

std::function<void()> Admission::TakeLocked(Ticket t) {
  auto it = entries_.find(t);
  if (it == entries_.end()) return nullptr;
  std::function<void()> d = std::move(it->second.drop);
  auto p = peers_.find(it->second.peer);
  if (p != peers_.end()) {
    UnindexLocked(p->first, p->second);
    p->second.waiting.erase(t);
    p->second.hello.erase(t);
    // Erasing empty records keeps peers_ from growing with each address ever seen.
    if (p->second.size() == 0) {
      peers_.erase(p);
    } else {
      IndexLocked(p->first, p->second);
    }
  }
  entries_.erase(it);
  return d;
}

}  // namespace platform::http::internal
