/*
 * Converts addresses and endpoints between text, raw bytes and socket structures, and hashes
 * endpoints. Endpoint::Parse splits off the port and leaves the address to IPAddr::Parse. Address
 * bytes stay in network order throughout, while the port is held in host order and swapped where
 * it enters or leaves a socket structure.
 */
#include "conn/endpoint.h"

#include <cstring>

#include "base/gofmt.h"
#include "platform/os_net.h"

namespace tavrio::conn {

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.valid = true;
  // The other 12 bytes stay zero, which the defaulted operator== relies on, as it compares all 16.
  std::copy(b.begin(), b.end(), a.bytes.begin());
  return a;
}

IPAddr IPAddr::V6(const std::array<uint8_t, 16>& b, uint32_t zone) {
  IPAddr a;
  a.valid = true;
  a.is6 = true;
  a.bytes = b;
  a.zone = zone;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  const std::string s(text);
  // A colon alone decides the family, as no IPv4 text contains one.
  if (s.find(':') == std::string::npos) {
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) {
      return Error(fmt::format("ParseAddr({}): invalid IP address", gofmt::Quote(text)));
    }
    return V4(b);
  }
  std::string addr = s;
  uint32_t zone = 0;
  if (const auto pct = s.find('%'); pct != std::string::npos) {
    const std::string z = s.substr(pct + 1);
    addr = s.substr(0, pct);
    if (z.empty()) return Error(fmt::format("ParseAddr({}): zone must be a non-empty string", gofmt::Quote(text)));
    // The zone is tried as an interface name first and as a decimal index second: "%eth0" gives
    // that interface's index, while "%7" gives 7 unless an interface bears that name.
    zone = if_nametoindex(z.c_str());
    if (zone == 0) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(z.c_str(), &end, 10);
      // 0 is refused because it stands for "no zone" in IPAddr; the check on end refuses trailing
      // characters, as in "7x".
      if (*end != '\0' || v == 0 || v > UINT32_MAX) {
        return Error(fmt::format("ParseAddr({}): unknown zone {}", gofmt::Quote(text), gofmt::Quote(z)));
      }
      zone = static_cast<uint32_t>(v);
    }
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, addr.c_str(), b.data()) != 1) {
    return Error(fmt::format("ParseAddr({}): invalid IP address", gofmt::Quote(text)));
  }
  return V6(b, zone);
}

std::string IPAddr::String() const {
  if (!valid) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  if (!is6) {
    inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (zone) out += fmt::format("%{}", zone);
  return out;
}

std::vector<uint8_t> IPAddr::Bytes() const {
  if (!valid) return {};
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + (is6 ? 16 : 4));
}

Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Error(fmt::format("invalid endpoint {}: {}", gofmt::Quote(text), why));
  };
  // The last colon is the separator, since an IPv6 host has colons of its own:
  // "[2001:db8::1]:51820" splits into "[2001:db8::1]" and "51820".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, so the host has at least two characters when the brackets are
    // cut off and size() - 2 cannot wrap.
    if (host.back() != ']') return bad("missing ]");
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return bad("IPv4 address in brackets");
  } else if (host.find(':') != std::string_view::npos) {
    return bad("IPv6 address without brackets");
  }
  // Five digits reach at most 99999, which fits p, so the range check can wait until after the
  // loop.
  if (port.empty() || port.size() > 5) return bad("invalid port");
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return bad("invalid port");
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return bad("invalid port");
  auto ip = IPAddr::Parse(host);
  if (!ip) return Error::Wrap(fmt::format("invalid endpoint {}", gofmt::Quote(text)), ip.error());
  return Endpoint(*ip, static_cast<uint16_t>(p));
}

Endpoint Endpoint::FromSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &in->sin_addr, 4);
    return Endpoint(IPAddr::V4(b), ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &in6->sin6_addr, 16);
    return Endpoint(IPAddr::V6(b, in6->sin6_scope_id), ntohs(in6->sin6_port));
  }
  return Endpoint();
}

std::string Endpoint::DstToString() const {
  if (!IsValid()) return "";
  if (dst_.is6) return fmt::format("[{}]:{}", dst_.String(), port_);
  return fmt::format("{}:{}", dst_.String(), port_);
}

std::vector<uint8_t> Endpoint::DstToBytes() const {
  auto out = dst_.Bytes();
  // High byte first, whatever the host's byte order: port 51820 is 0xCA6C and is appended as CA,
  // 6C.
  out.push_back(static_cast<uint8_t>(port_ >> 8));
  out.push_back(static_cast<uint8_t>(port_));
  return out;
}

std::string Endpoint::SrcToString() const { return src_.valid ? src_.String() : ""; }

unsigned Endpoint::ToSockaddr(sockaddr_storage* out) const {
  // Clears the fields that are not set below, such as the IPv6 flow label, so no stale bytes reach
  // the system.
  std::memset(out, 0, sizeof *out);
  if (!dst_.valid) return 0;
  if (!dst_.is6) {
    auto* in = reinterpret_cast<sockaddr_in*>(out);
    in->sin_family = AF_INET;
    in->sin_port = htons(port_);
    std::memcpy(&in->sin_addr, dst_.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(port_);
  in6->sin6_scope_id = dst_.zone;
  std::memcpy(&in6->sin6_addr, dst_.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Equal endpoints have equal destinations and therefore equal hashes. Two that differ only in
// their source share a hash, but operator== still tells them apart.
size_t EndpointHash::operator()(const Endpoint& e) const {
  // FNV-1a over the destination; sources do not identify a peer.
  size_t h = 1469598103934665603ull;
  for (uint8_t b : e.DstToBytes()) h = (h ^ b) * 1099511628211ull;
  return h ^ (e.IsV6() ? 0x9e3779b9 : 0);
}

}  // namespace tavrio::conn
