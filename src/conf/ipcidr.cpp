/*
 * Converts addresses between text and bytes and applies prefix masks to them. The number of bytes
 * held tells IPv4 from IPv6, and both the prefix limit and the text form follow from it.
 */
#include "conf/ipcidr.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "platform/os_net.h"

namespace tavrio::conf {

std::optional<std::vector<uint8_t>> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<uint8_t>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) == 0) return std::vector<uint8_t>(buf + 12, buf + 16);
    return std::vector<uint8_t>(buf, buf + 16);
  }
  return std::nullopt;
}

std::string IPString(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "?";
  if (ip.size() == 16) return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "?";
  return "?";
}

std::string IPCidr::String() const { return fmt::format("{}/{}", IPString(IP), Cidr); }

uint8_t IPCidr::Bits() const { return IP.size() == 4 ? 32 : 128; }

IPCidr::Net IPCidr::Network() const {
  Net n{IP, {}};
  if (Cidr > Bits()) return n;
  n.Mask.assign(IP.size(), 0);
  for (size_t i = 0; i < IP.size(); ++i) {
    int bits = static_cast<int>(Cidr) - static_cast<int>(i * 8);
    // For /20, the byte at index 2 has 20 - 16 = 4 bits left, so m is 0xf0; the next byte gets 0.
    uint8_t m = bits >= 8 ? 0xff : bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    n.Mask[i] = m;
    n.IP[i] &= m;
  }
  return n;
}

void IPCidr::MaskSelf() {
  Net n = Network();
  // An empty mask marks a prefix too long to apply; IP then stays unchanged.
  if (!n.Mask.empty()) IP = n.IP;
}

}  // namespace tavrio::conf
