/*
 * Reads nameserver entries into endpoints, and resolver configuration text into a list of them. A
 * bad entry is refused with an error that quotes it, while a bad configuration line is skipped.
 */
#include "proxycore/dns/upstream.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <sstream>

#include "base/gofmt.h"

namespace tavrio::proxycore::dns {

Result<Endpoint> ParseUpstream(const std::string& text) {
  std::string rest = text;
  // Taken off first, so that a "://" still found below marks another scheme.
  if (rest.rfind("udp://", 0) == 0) rest = rest.substr(6);
  auto refuse = [&] {
    return Error(fmt::format("nameserver {} is not supported (plain DNS over UDP only)", gofmt::Quote(text)));
  };
  if (rest.find("://") != std::string::npos) return refuse();
  std::string host = rest;
  uint16_t port = 53;
  std::string portText;
  if (!rest.empty() && rest.front() == '[') {
    const auto close = rest.find(']');
    if (close == std::string::npos) return refuse();
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return refuse();
      portText = rest.substr(close + 2);
    }
  } else if (std::count(rest.begin(), rest.end(), ':') == 1) {
    // Exactly one colon means IPv4 with a port. "2606:4700::1111" has three, so it stays whole as
    // the host and port 53 is kept.
    const auto colon = rest.find(':');
    host = rest.substr(0, colon);
    portText = rest.substr(colon + 1);
  }
  if (!portText.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), v);
    // v is wider than the port field, so 65536 is refused here instead of becoming 0 in the cast.
    if (ec != std::errc() || p != portText.data() + portText.size() || v == 0 || v > 65535) return refuse();
    port = static_cast<uint16_t>(v);
  }
  auto addr = netcfg::IPAddr::Parse(host);
  if (!addr) return refuse();
  return Endpoint{addr->Unmapped(), port};
}

std::vector<Endpoint> ResolvConfNameservers(const std::string& content) {
  std::vector<Endpoint> out;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value) || key != "nameserver") continue;
    // The scope goes before parsing: "fe80::1%eth0" is read as "fe80::1".
    if (auto pct = value.find('%'); pct != std::string::npos) value.resize(pct);
    if (auto a = netcfg::IPAddr::Parse(value)) out.push_back(Endpoint{a->Unmapped(), 53});
  }
  return out;
}

}  // namespace tavrio::proxycore::dns
