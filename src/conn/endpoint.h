// A UDP endpoint: the remote address and port datagrams go to, plus the
// local source address they last arrived on (kept so replies leave from the
// same address; cleared on request).
//
// Value type: copyable, comparable by destination (and source), hashable.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sockaddr;
struct sockaddr_storage;

namespace tavrio::conn {

// An IPv4 or IPv6 address. IPv4 is held in the first 4 bytes.
struct IPAddr {
  bool valid = false;  // false for the zero value ("no address")
  bool is6 = false;
  std::array<uint8_t, 16> bytes{};
  uint32_t zone = 0;  // IPv6 scope id (interface index), 0 for none

  bool IsValid() const { return valid; }

  // Numeric form: "192.0.2.1", "2001:db8::1" (zone as "%<index>").
  std::string String() const;
  // 4 or 16 raw bytes.
  std::vector<uint8_t> Bytes() const;
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(const std::array<uint8_t, 16>& b, uint32_t zone = 0);
  // Parses a numeric IPv4 or IPv6 text (no brackets, no port).
  [[nodiscard]] static Result<IPAddr> Parse(std::string_view text);

  bool operator==(const IPAddr& o) const = default;
};

class Endpoint {
 public:
  Endpoint() = default;
  Endpoint(IPAddr dst, uint16_t port) : dst_(dst), port_(port) {}

  // Parses "ip:port" or "[ip6]:port" (an IPv4-mapped IPv6 address stays
  // IPv6). Errors: "invalid endpoint <text>: <reason>" style texts.
  [[nodiscard]] static Result<Endpoint> Parse(std::string_view text);
  // From a socket address (AF_INET / AF_INET6); invalid Endpoint otherwise.
  static Endpoint FromSockaddr(const struct sockaddr* sa);

  bool IsValid() const { return dst_.valid; }
  bool IsV6() const { return dst_.is6; }
  const IPAddr& DstIP() const { return dst_; }
  uint16_t DstPort() const { return port_; }
  // "192.0.2.1:51820" or "[2001:db8::1]:51820".
  std::string DstToString() const;
  // Destination address bytes followed by the port, big-endian (the value
  // MAC2 cookies are bound to).
  std::vector<uint8_t> DstToBytes() const;

  // Local address the last datagram from this endpoint arrived on, and the
  // interface it arrived on; invalid/0 when unknown or cleared.
  const IPAddr& SrcIP() const { return src_; }
  uint32_t SrcIfindex() const { return srcIfindex_; }
  std::string SrcToString() const;  // empty when unknown
  void SetSrc(IPAddr src, uint32_t ifindex) { src_ = src; srcIfindex_ = ifindex; }
  void ClearSrc() { src_ = {}; srcIfindex_ = 0; }

  // Fills `out` with the destination; returns its length (0 when invalid).
  unsigned ToSockaddr(struct sockaddr_storage* out) const;

  bool operator==(const Endpoint& o) const = default;

 private:
  IPAddr dst_;
  uint16_t port_ = 0;
  IPAddr src_;
  uint32_t srcIfindex_ = 0;
};

struct EndpointHash {
  size_t operator()(const Endpoint& e) const;
};

}  // namespace tavrio::conn
