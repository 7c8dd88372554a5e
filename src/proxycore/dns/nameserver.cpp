/*
 * Reads one nameserver entry into address bytes and a port, trying the bracketed form, then bare
 * IPv6, then IPv4 with an optional port. Text that fits none of them gets the same refusal.
 */
#include "proxycore/dns/nameserver.h"

#include <arpa/inet.h>

#include <charconv>

#include "base/gofmt.h"

namespace tavrio::proxycore::dns {
namespace {

bool ParsePort(const std::string& s, uint16_t& port) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end check refuses "53x".
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

bool ParseAddress(const std::string& s, int family, std::vector<uint8_t>& out) {
  // The size is reset on each call: a failed IPv6 try leaves 16 bytes, and the IPv4 try must end
  // with 4, since the resolver tells the family by the length.
  out.assign(family == AF_INET ? 4 : 16, 0);
  return ::inet_pton(family, s.c_str(), out.data()) == 1;
}

}  // namespace

Result<Nameserver> ParseNameserver(const std::string& text) {
  const Error refused(
      fmt::format("nameserver {} is not supported (only plain or udp:// IP addresses)", gofmt::Quote(text)));
  std::string rest = text;
  if (rest.starts_with("udp://")) rest = rest.substr(6);
  if (rest.find("://") != std::string::npos || rest.empty()) return refused;
  Nameserver ns;
  if (rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos || !ParseAddress(rest.substr(1, close - 1), AF_INET6, ns.ip))
      return refused;
    const std::string tail = rest.substr(close + 1);
    if (!tail.empty() && (tail.front() != ':' || !ParsePort(tail.substr(1), ns.port))) return refused;
    return ns;
  }
  // Tried before the split at the last colon, which would take the final 1 of "2001:db8::1" for a
  // port.
  if (ParseAddress(rest, AF_INET6, ns.ip)) return ns;  // bare IPv6, no port
  const auto colon = rest.rfind(':');
  const std::string host = colon == std::string::npos ? rest : rest.substr(0, colon);
  if (!ParseAddress(host, AF_INET, ns.ip)) return refused;
  if (colon != std::string::npos && !ParsePort(rest.substr(colon + 1), ns.port)) return refused;
  return ns;
}

}  // namespace tavrio::proxycore::dns
