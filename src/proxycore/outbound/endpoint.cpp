/*
 * Converts between address bytes, text and socket addresses, and finds the addresses a dial should
 * try. The byte count alone tells the families apart: 4 is IPv4, 16 is IPv6, and other sizes give
 * an empty text or a length of 0. AddressesOf hands an address or a literal straight to its
 * callback and asks env.resolve only for names.
 */
#include "proxycore/outbound/endpoint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <cstring>

namespace tavrio::proxycore {

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4) return ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf) ? buf : "";
  if (ip.size() == 16) return ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf) ? buf : "";
  return "";
}

std::optional<std::vector<uint8_t>> ParseIP(const std::string& text) {
  std::vector<uint8_t> v4(4);
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return v4;
  std::vector<uint8_t> v6(16);
  if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

std::string HostPort(const Destination& dest) {
  if (!dest.domain.empty()) return fmt::format("{}:{}", dest.domain, dest.port);
  // Brackets keep the port apart from the colons inside an IPv6 address.
  if (dest.ip.size() == 16) return fmt::format("[{}]:{}", IPText(dest.ip), dest.port);
  return fmt::format("{}:{}", IPText(dest.ip), dest.port);
}

Destination DestinationOf(const std::string& host, uint16_t port) {
  Destination d;
  d.port = port;
  if (auto ip = ParseIP(host)) {
    d.ip = std::move(*ip);
  } else {
    d.domain = host;
  }
  return d;
}

socklen_t ToSockaddr(const std::vector<uint8_t>& ip, uint16_t port, sockaddr_storage& out, int& family) {
  // Clearing first leaves fields not set below, such as the IPv6 scope id, at zero.
  out = {};
  if (ip.size() == 4) {
    auto& sin = reinterpret_cast<sockaddr_in&>(out);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, ip.data(), 4);
    family = AF_INET;
    return sizeof sin;
  }
  if (ip.size() == 16) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(out);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    std::memcpy(&sin6.sin6_addr, ip.data(), 16);
    family = AF_INET6;
    return sizeof sin6;
  }
  return 0;
}

void AddressesOf(const OutboundEnv& env, const Destination& dest,
                 std::function<void(Result<OutboundEnv::Addresses>)> done) {
  if (!dest.ip.empty()) {
    done(OutboundEnv::Addresses{dest.ip});
    return;
  }
  if (auto ip = ParseIP(dest.domain)) {
    done(OutboundEnv::Addresses{*ip});
    return;
  }
  const std::string what = "resolve " + dest.domain;
  if (!env.resolve) {
    done(Error::Wrap(what, Error("no resolver")));
    return;
  }
  // The callback may run after this function returned, so it owns its copies and does not refer to
  // dest.
  env.resolve(dest.domain, [what, done = std::move(done)](Result<OutboundEnv::Addresses> r) {
    if (!r.ok()) {
      done(Error::Wrap(what, r.error()));
    } else if (r->empty()) {
      // An empty answer counts as a failure, so success from the resolver brings at least one
      // address.
      done(Error::Wrap(what, Error("no addresses")));
    } else {
      done(std::move(r));
    }
  });
}

}  // namespace tavrio::proxycore
