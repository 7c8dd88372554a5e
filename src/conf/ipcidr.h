// An IP address with a prefix length, as written in Address and AllowedIPs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrio::conf {

// IPv4 addresses (also those written in IPv4-mapped IPv6 form) are held in 4
// bytes, every other address in 16 bytes.
struct IPCidr {
  std::vector<uint8_t> IP;
  uint8_t Cidr = 0;

  // "address/length" with the address in its standard text form.
  std::string String() const;
  // 32 for a 4-byte address, else 128.
  uint8_t Bits() const;
  // The address with the host bits cleared and the mask of Cidr leading ones
  // over Bits() bits; Mask is empty when Cidr exceeds Bits().
  struct Net {
    std::vector<uint8_t> IP;
    std::vector<uint8_t> Mask;
  };
  Net Network() const;
  // Clears the host bits of IP in place.
  void MaskSelf();

  bool operator==(const IPCidr&) const = default;
};

// Parses an IPv4 or IPv6 address without zone ("10.0.0.1", "fd00::1",
// "::ffff:10.0.0.1"). IPv4 and IPv4-mapped addresses come back in 4 bytes.
std::optional<std::vector<uint8_t>> ParseIP(std::string_view text);
// The standard text form of a 4- or 16-byte address.
std::string IPString(const std::vector<uint8_t>& ip);

}  // namespace tavrio::conf
