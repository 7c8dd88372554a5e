/*
 * Works out how long the tunnel's outer datagrams can get and compares them with the MTU of the
 * link they leave through. Data datagrams and those sent around a handshake are sized separately,
 * because only the first kind shrinks with the tunnel MTU. The outer UDP and IP headers are added
 * last in both cases, and each kind that is too long gives its own log line. No setting is changed
 * and no state is kept.
 */
#include "tunnelservice/path_mtu.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>

#include "device/obfs/limits.h"
#include "device/obfs/obf_chain.h"
#include "device/obfs/salamander.h"

namespace tavrio::tunnelservice {
namespace {

uint32_t outerHeaders(int family) { return family == AF_INET6 ? 48 : 28; }

// What a data datagram adds to its packet before the outer headers.
uint32_t dataOverhead(const conf::Interface& in) {
  // Asking for the datagram of an empty packet leaves just the fixed cost. With an S4 of 20 that
  // is 32 + 20 = 52, and Salamander at its longest raises it to 112.
  auto base = static_cast<uint32_t>(device::obfs::MaxTransportDatagram(0, in.TransportPacketJunkSize));
  return base + (in.ObfsPsk.IsZero() ? 0 : static_cast<uint32_t>(device::obfs::kSalamanderMaxOverhead));
}

// The longest datagram sent around a handshake that does not carry a tunnel
// packet: special (template) datagrams, junk, and the handshake messages
// behind their prefixes. Salamander pads short datagrams up to 1500 bytes.
uint32_t longestHandshakeDatagram(const conf::Interface& in) {
  // 148, 92 and 64 are the WireGuard initiation, response and cookie reply sizes; each is paired
  // with its own prefix, since the largest prefix need not belong to the largest message.
  size_t longest = std::max({size_t{148} + in.InitPacketJunkSize, size_t{92} + in.ResponsePacketJunkSize,
                             size_t{64} + in.CookieReplyPacketJunkSize, size_t{in.JunkPacketMaxSize}});
  for (const auto& [key, text] : in.IPackets) {
    // A template that does not parse is left out of the maximum.
    if (auto chain = device::obfs::NewObfChain(text)) longest = std::max(longest, chain->ObfuscatedLen(0));
  }
  // With Salamander on, the result is at least 1500, so over IPv4 it comes to 1528 and exceeds a
  // 1500-byte link whatever the tunnel MTU is.
  if (!in.ObfsPsk.IsZero()) longest = std::max(longest + device::obfs::kSalamanderMaxOverhead, size_t{1500});
  return static_cast<uint32_t>(longest);
}

}  // namespace

uint32_t LargestFittingMTU(const conf::Interface& in, int family, uint32_t linkMTU) {
  uint32_t need = dataOverhead(in) + outerHeaders(family);
  // The comparison comes first because the unsigned difference would wrap. A need of 140 gives
  // 1360 on a 1500-byte link and 0 on a 100-byte one.
  return linkMTU > need ? linkMTU - need : 0;
}

std::vector<std::string> PathMTUWarnings(const conf::Interface& in, int family, const std::string& linkName,
                                         uint32_t linkMTU) {
  std::vector<std::string> lines;
  // A link MTU of 0 gives no lines, as there is nothing to compare with.
  if (linkMTU == 0) return lines;
  // An exact fit is accepted: 1420 + 32 + 48 = 1500 over IPv6, with S4 at 0 and Salamander off.
  uint32_t datagram = in.MTU + dataOverhead(in) + outerHeaders(family);
  if (datagram > linkMTU) {
    lines.push_back(
        fmt::format("MTU {} with S4 {} and Salamander {} needs datagrams of up to {} bytes, more than "
                    "interface {} carries "
                    "(MTU {}): they leave fragmented; the largest MTU that fits is {}",
                    in.MTU, in.TransportPacketJunkSize, in.ObfsPsk.IsZero() ? "off" : "on", datagram,
                    linkName, linkMTU, LargestFittingMTU(in, family, linkMTU)));
  }
  uint32_t handshake = longestHandshakeDatagram(in) + outerHeaders(family);
  if (handshake > linkMTU) {
    lines.push_back(
        fmt::format("Special and junk datagrams of up to {} bytes exceed interface {} (MTU {}): they "
                    "leave fragmented",
                    handshake, linkName, linkMTU));
  }
  return lines;
}

}  // namespace tavrio::tunnelservice
