// Addresses of destinations as outbounds use them: text for errors and
// logs, socket addresses for connect, and the resolve-or-literal step every
// dial starts with.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

// "1.2.3.4", "2001:db8::1"; empty for bytes that are no address.
[[nodiscard]] std::string IPText(const std::vector<uint8_t>& ip);
// The 4 or 16 bytes of an IPv4 or IPv6 literal, or nothing for a name.
[[nodiscard]] std::optional<std::vector<uint8_t>> ParseIP(const std::string& text);
// "example.com:443", "1.2.3.4:80", "[2001:db8::1]:80": the domain when the
// destination has one, else its address.
[[nodiscard]] std::string HostPort(const Destination& dest);
// A destination for a host given as a name or an address literal.
[[nodiscard]] Destination DestinationOf(const std::string& host, uint16_t port);
// Fills `out` for a 4- or 16-byte address; returns its length and sets
// `family` (AF_INET or AF_INET6), or 0 for any other size.
socklen_t ToSockaddr(const std::vector<uint8_t>& ip, uint16_t port, sockaddr_storage& out, int& family);

// The addresses to try for `dest`: its address when it has one, else its
// domain's addresses from env.resolve. Calls `done` once, possibly before
// returning; failures read "resolve NAME: cause".
void AddressesOf(const OutboundEnv& env, const Destination& dest,
                 std::function<void(Result<OutboundEnv::Addresses>)> done);

}  // namespace tavrio::proxycore
