#include "platform/http/admission.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::http::internal {

std::string PeerKey(const boost::asio::ip::address& addr) {
  if (addr.is_v6()) {
    auto v6 = addr.to_v6();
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

HelloScan ScanClientHello(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  unsigned char head[4];
  size_t head_len = 0;
  size_t body = 0;  // handshake bytes seen after the message header
  size_t off = 0;
  for (;;) {
    if (n - off < 5) return HelloScan::kIncomplete;
    size_t len = static_cast<size_t>(p[off + 3]) << 8 | p[off + 4];
    if (p[off] != kHandshakeRecord || p[off + 1] != 3 || len == 0 || len > kMaxRecord) {
      return HelloScan::kOther;
    }
    size_t have = std::min(len, n - off - 5);
    const unsigned char* q = p + off + 5;
    size_t i = 0;
    while (head_len < 4 && i < have) head[head_len++] = q[i++];
    body += have - i;
    if (head_len == 4) {
      if (head[0] != kClientHello) return HelloScan::kOther;
      size_t msg = static_cast<size_t>(head[1]) << 16 | static_cast<size_t>(head[2]) << 8 | head[3];
      if (msg > kMaxHello) return HelloScan::kOther;
      if (body >= msg) return HelloScan::kComplete;
    }
    if (have < len) return HelloScan::kIncomplete;
    off += 5 + len;
  }
}

Admission::Admission(size_t max_total, size_t max_per_peer)
    : max_total_(std::max<size_t>(max_total, 1)),
      max_per_peer_(std::max<size_t>(max_per_peer, 1)) {}

Admission::Ticket Admission::Admit(const std::string& peer, bool hello, Hooks hooks) {
  std::vector<std::function<void()>> actions;
  Ticket t;
  {
    std::lock_guard lk(mu_);
    t = ++next_;
    // Make room first: the newcomer is never the one to go. (A peer's sets
    // go with its last connection, so they are looked up each time.)
    for (auto p = peers_.find(peer); p != peers_.end() && p->second.size() >= max_per_peer_;
         p = peers_.find(peer)) {
      Ticket v = p->second.First();
      Entry& e = entries_.at(v);
      if (e.state == State::kWaiting) {
        e.state = State::kParked;
        all_.waiting.erase(v);
        p->second.waiting.erase(v);
        if (p->second.empty()) peers_.erase(p);
        parked_.insert(v);
        actions.push_back(std::move(e.hooks.park));
      } else {
        actions.push_back(TakeLocked(v).drop);
      }
    }
    while (all_.size() + parked_.size() >= max_total_) {
      actions.push_back(TakeLocked(FirstLocked()).drop);
    }
    entries_.emplace(t, Entry{peer, hello ? State::kHello : State::kWaiting, std::move(hooks)});
    Sets& mine = peers_[peer];
    (hello ? all_.hello : all_.waiting).insert(t);
    (hello ? mine.hello : mine.waiting).insert(t);
  }
  for (auto& a : actions) {
    if (a) a();
  }
  return t;
}

void Admission::HelloReceived(Ticket t) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(t);
  if (it == entries_.end() || it->second.state != State::kWaiting) return;
  it->second.state = State::kHello;
  all_.waiting.erase(t);
  all_.hello.insert(t);
  Sets& s = peers_[it->second.peer];
  s.waiting.erase(t);
  s.hello.insert(t);
}

void Admission::Remove(Ticket t) {
  Hooks keep;
  {
    std::lock_guard lk(mu_);
    keep = TakeLocked(t);
  }
  // keep (and what its functions hold) goes without the lock held.
}

bool Admission::DropOne() {
  std::function<void()> d;
  {
    std::lock_guard lk(mu_);
    if (entries_.empty()) return false;
    d = TakeLocked(FirstLocked()).drop;
  }
  if (d) d();
  return true;
}

size_t Admission::Size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

size_t Admission::Parked() const {
  std::lock_guard lk(mu_);
  return parked_.size();
}

size_t Admission::PeerCount(const std::string& peer) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peer);
  return it == peers_.end() ? 0 : it->second.size();
}

Admission::Ticket Admission::FirstLocked() const {
  return parked_.empty() ? all_.First() : *parked_.begin();
}

Admission::Hooks Admission::TakeLocked(Ticket t) {
  auto it = entries_.find(t);
  if (it == entries_.end()) return {};
  Hooks h = std::move(it->second.hooks);
  all_.waiting.erase(t);
  all_.hello.erase(t);
  parked_.erase(t);
  auto p = peers_.find(it->second.peer);
  if (p != peers_.end()) {
    p->second.waiting.erase(t);
    p->second.hello.erase(t);
    if (p->second.empty()) peers_.erase(p);
  }
  entries_.erase(it);
  return h;
}

}  // namespace platform::http::internal
