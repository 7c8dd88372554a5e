// The document's nameservers as the upstream resolver can use them: plain
// UDP to an IP address, written "1.1.1.1", "1.1.1.1:53", "udp://1.1.1.1",
// "2001:db8::1", "[2001:db8::1]:53" or "udp://[2001:db8::1]:5353".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrio::proxycore::dns {

struct Nameserver {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  uint16_t port = 53;
};

// Refuses other schemes (tls://, https://, tcp://, quic://, dhcp://, …) and
// server names (a nameserver's own name could not be looked up) with
// `nameserver "TEXT" is not supported (only plain or udp:// IP addresses)`.
[[nodiscard]] Result<Nameserver> ParseNameserver(const std::string& text);

}  // namespace tavrio::proxycore::dns
