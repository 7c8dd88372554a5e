// IP addresses and prefixes as the network layer sees them: a family
// (AF_INET or AF_INET6) and the address bytes in network order.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::netcfg {

struct IPAddr {
  int family = AF_UNSPEC;  // AF_UNSPEC means "no address" (for example no gateway)
  std::array<uint8_t, 16> bytes{};

  static IPAddr Any(int family);
  // Accepts dotted IPv4 and IPv6 text; an IPv4-mapped IPv6 text stays IPv6.
  [[nodiscard]] static Result<IPAddr> Parse(std::string_view text);
  // Copies 4 or 16 bytes for the given family.
  static IPAddr FromBytes(int family, const void* data);

  bool IsValid() const { return family == AF_INET || family == AF_INET6; }
  size_t Size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  bool IsZero() const;
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as IPv4; others unchanged.
  IPAddr Unmapped() const;
  std::string String() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    return a.family == b.family && a.bytes == b.bytes;
  }
};

struct IPPrefix {
  IPAddr addr;
  uint8_t bits = 0;

  // "a.b.c.d/n", "x::/n"; a bare address means the full-length prefix.
  [[nodiscard]] static Result<IPPrefix> Parse(std::string_view text);
  // The same prefix with the host bits cleared.
  IPPrefix Masked() const;
  bool Contains(const IPAddr& a) const;
  std::string String() const;

  friend bool operator==(const IPPrefix& a, const IPPrefix& b) {
    return a.bits == b.bits && a.addr == b.addr;
  }
};

// "v4" / "v6", as log lines name the families.
const char* FamilyTag(int family);

}  // namespace tavrio::netcfg
