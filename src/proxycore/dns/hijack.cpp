/*
 * Turns each entry into a port plus either one address or any address, filed under TCP or UDP by
 * its scheme; a destination is then compared with the list of its protocol. One unreadable entry
 * fails the whole parse.
 */
#include "proxycore/dns/hijack.h"

#include <fmt/format.h>

#include <charconv>

#include "base/gofmt.h"

namespace tavrio::proxycore::dns {

Result<Hijack> Hijack::Parse(const std::vector<std::string>& entries) {
  Hijack h;
  for (const auto& e : entries) {
    auto bad = [&] { return Error(fmt::format("dns-hijack entry {} cannot be read", gofmt::Quote(e))); };
    std::string rest = e;
    bool tcp = false;
    if (rest.rfind("tcp://", 0) == 0) {
      tcp = true;
      rest = rest.substr(6);
    } else if (rest.rfind("udp://", 0) == 0) {
      rest = rest.substr(6);
    } else if (rest.find("://") != std::string::npos) {
      return bad();
    }
    // The last colon ends the host, since an IPv6 host holds colons itself: "[::]:53" gives "[::]"
    // and 53. An entry without a port is refused.
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) return bad();
    std::string host = rest.substr(0, colon);
    const std::string portText = rest.substr(colon + 1);
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535)
      return bad();
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    Target t;
    t.port = static_cast<uint16_t>(port);
    // These wildcards match destinations of either family, because matches skips the address
    // comparison for them.
    if (host == "any" || host == "0.0.0.0" || host == "::") {
      t.anyAddress = true;
    } else {
      auto a = netcfg::IPAddr::Parse(host);
      if (!a) return bad();
      t.addr = a->Unmapped();
    }
    (tcp ? h.tcp_ : h.udp_).push_back(t);
  }
  return h;
}

bool Hijack::matches(const std::vector<Target>& ts, const Endpoint& dst) {
  for (const auto& t : ts) {
    if (t.port == dst.port && (t.anyAddress || t.addr == dst.addr)) return true;
  }
  return false;
}

}  // namespace tavrio::proxycore::dns
