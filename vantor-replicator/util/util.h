// Local network addresses of the machine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace replicator::util {

// An IP address held as 16 bytes; an IPv4 address is held in its
// IPv4-mapped form (::ffff:a.b.c.d), so both families compare alike.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes) { return IP(bytes); }

  // Parses IPv4 dotted decimal ("10.0.0.5", no leading zeros) or IPv6 text
  // ("fe80::1", "::ffff:1.2.3.4"); no zone, no blanks. nullopt otherwise.
  static std::optional<IP> Parse(std::string_view text);

  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  // True for an IPv4 address (including an IPv6 text of the mapped form).
  bool IsV4() const;
  // The four bytes of an IPv4 address; nullopt for other IPv6 addresses.
  std::optional<std::array<uint8_t, 4>> To4() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // "10.0.0.5", "fe80::1".
  std::string String() const;

  bool operator==(const IP&) const = default;

 private:
  explicit IP(const std::array<uint8_t, 16>& b) : bytes_(b) {}
  std::array<uint8_t, 16> bytes_{};
};

// The machine's addresses, loopback ones left out, IPv4 and IPv6 alike
// (link-local included): interface by interface in the system's order
// (ascending index, up or down alike), and within one interface in the order
// the kernel lists them. Any listing failure is returned and no partial list.
// An empty list when there is none.
platform::Result<std::vector<IP>> GetLocalIPAddresses();

}  // namespace replicator::util
