/*
 * Keeps IPv4 and IPv6 addresses in one 16-byte form and lists the machine's own addresses by
 * asking the kernel over routing netlink. GetLocalIPAddresses runs Dump twice: the link dump fixes
 * the interface order, then the address dump fills a map keyed by interface index. The two are
 * joined at the end, where loopback addresses drop out. Dump opens a new socket for each call and
 * hands messages to a callback, so the results gather in the caller's containers. An error from
 * either dump ends the listing before an address is returned.
 */
#include "vantor-replicator/util/util.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "platform/base/fd.h"

namespace replicator::util {

using platform::Error;
using platform::Result;

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  std::array<uint8_t, 16> v{};
  v[10] = 0xff;
  v[11] = 0xff;
  v[12] = a;
  v[13] = b;
  v[14] = c;
  v[15] = d;
  return IP(v);
}

std::optional<IP> IP::Parse(std::string_view text) {
  std::string s(text);  // inet_pton needs a terminated string
  if (s.find('\0') != std::string::npos) return std::nullopt;
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return V4(buf[0], buf[1], buf[2], buf[3]);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    std::array<uint8_t, 16> v;
    std::memcpy(v.data(), buf, 16);
    return IP(v);
  }
  return std::nullopt;
}

bool IP::IsV4() const {
  for (int i = 0; i < 10; i++) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

std::optional<std::array<uint8_t, 4>> IP::To4() const {
  if (!IsV4()) return std::nullopt;
  return std::array<uint8_t, 4>{bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

bool IP::IsLoopback() const {
  if (IsV4()) return bytes_[12] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kV6Loopback;
}

std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN];
  if (IsV4()) {
    inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf);
  }
  return buf;
}

namespace {

constexpr const char* kContext = "route ip+net: netlinkrib";

// NLMSG_OK with its types spelled out: a whole header, and a whole message,
// in the len bytes left (the macro compares the unsigned message length with
// the signed count).
bool MessageFits(const nlmsghdr* h, int len) {
  // nlmsg_len may be read only once a whole header is known to be there. A length below the header
  // size must stop the walk, since a length of 0 would never advance it. NLMSG_NEXT subtracts the
  // aligned length, so 21 bytes left minus 24 gives -3, which the signed test rejects.
  return len >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
         h->nlmsg_len <= static_cast<unsigned>(len);
}

// Dumps one routing table (RTM_GETLINK or RTM_GETADDR, all families) and
// calls on_msg for each message in the order the kernel sends them.
template <typename F>
Error Dump(uint16_t type, F on_msg) {
  // A routing-netlink socket, closed on every path.
  const platform::UniqueFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return Error::FromErrno(kContext, errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return Error::FromErrno(kContext, errno);
  }
  struct {
    nlmsghdr hdr;
    rtgenmsg gen;
  } req{};
  // Counts the 16-byte header plus the 1-byte body, so 17 bytes are sent and the struct's tail
  // padding is not.
  req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtgenmsg));
  req.hdr.nlmsg_type = type;
  req.hdr.nlmsg_flags = NLM_F_DUMP | NLM_F_REQUEST;
  // The kernel repeats this number in its replies, which lets the loop below pass over messages
  // that belong to no request of ours.
  req.hdr.nlmsg_seq = 1;
  req.gen.rtgen_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(sock.get(), &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return Error::FromErrno(kContext, errno);
  }
  std::vector<char> buf(1 << 16);
  // A dump may span several datagrams. Each recv overwrites buf, so on_msg must copy what it needs
  // and not keep its pointer.
  for (;;) {
    ssize_t n = recv(sock.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(kContext, errno);
    }
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); MessageFits(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      // The end marker is the one successful way out; running out of messages in buf only leads to
      // the next recv.
      if (h->nlmsg_type == NLMSG_DONE) return Error();
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h));
        // The kernel reports a negated errno, so -1 becomes 1 (EPERM). A value that is not
        // negative carries no errno and is returned as EINVAL.
        return Error::FromErrno(kContext, e->error < 0 ? -e->error : EINVAL);
      }
      on_msg(h);
    }
  }
}

}  // namespace

Result<std::vector<IP>> GetLocalIPAddresses() {
  std::vector<int> order;
  Error err = Dump(RTM_GETLINK, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    order.push_back(reinterpret_cast<ifinfomsg*>(NLMSG_DATA(h))->ifi_index);
  });
  if (err) return err;

  // The kernel dumps addresses family by family (all IPv4, then all IPv6);
  // regroup them by interface, keeping the kernel's order within one.
  std::map<int, std::vector<IP>> by_index;
  err = Dump(RTM_GETADDR, [&](nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = reinterpret_cast<ifaddrmsg*>(NLMSG_DATA(h));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    const rtattr* address = nullptr;
    const rtattr* local = nullptr;
    // Bytes of attributes after the fixed ifaddrmsg part; RTA_NEXT lowers the count and RTA_OK
    // ends the walk when no whole attribute is left.
    int alen = static_cast<int>(IFA_PAYLOAD(h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
      if (a->rta_type == IFA_ADDRESS && !address) address = a;
      if (a->rta_type == IFA_LOCAL && !local) local = a;
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const rtattr* a = local ? local : address;
    if (!a) return;
    const auto* data = static_cast<const uint8_t*>(RTA_DATA(a));
    size_t dlen = RTA_PAYLOAD(a);
    // The payload length is checked before its bytes are read; an address with too short a payload
    // is left out.
    if (ifa->ifa_family == AF_INET && dlen >= 4) {
      by_index[static_cast<int>(ifa->ifa_index)].push_back(
          IP::V4(data[0], data[1], data[2], data[3]));
    } else if (ifa->ifa_family == AF_INET6 && dlen >= 16) {
      std::array<uint8_t, 16> v;
      std::memcpy(v.data(), data, 16);
      by_index[static_cast<int>(ifa->ifa_index)].push_back(IP::V6(v));
    }
  });
  if (err) return err;

  std::vector<IP> out;
  // Walking the link order rather than the map keeps the order of the first dump. An interface
  // without addresses is passed over, and so is an address whose interface was absent from that
  // dump.
  for (int index : order) {
    auto it = by_index.find(index);
    if (it == by_index.end()) continue;
    for (const IP& ip : it->second) {
      if (!ip.IsLoopback()) out.push_back(ip);
    }
  }
  return out;
}

}  // namespace replicator::util
