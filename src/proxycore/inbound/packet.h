// Reading and writing the IP packets the TUN inbound handles: TCP and UDP
// over IPv4 and IPv6 (no IPv6 extension headers, no IPv4 fragments: those
// are not handled and their callers drop them).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore::packet {

inline constexpr uint8_t kTCP = 6;
inline constexpr uint8_t kUDP = 17;

// TCP flag bits as in the header's flags byte.
inline constexpr uint8_t kFin = 0x01;
inline constexpr uint8_t kSyn = 0x02;
inline constexpr uint8_t kRst = 0x04;
inline constexpr uint8_t kAck = 0x10;

struct View {
  uint8_t protocol = 0;  // kTCP or kUDP
  size_t ipHeaderLen = 0;
  size_t transportLen = 0;  // transport header and payload
  FlowKey flow;
  uint8_t tcpFlags = 0;  // TCP only
  size_t payloadOffset = 0;
};

// The TCP or UDP packet at the start of `pkt`; nothing for anything else or
// a packet whose headers do not fit.
[[nodiscard]] std::optional<View> Parse(std::span<const uint8_t> pkt);

// Changes the packet's source and destination (address and port) to
// `flow`, adjusting the IPv4 header checksum and the transport checksum
// incrementally. `view` must be Parse's result for this packet.
void Rewrite(std::span<uint8_t> pkt, const View& view, const FlowKey& flow);

// A complete UDP packet from `flow.src` to `flow.dst` (same family) with
// checksums.
[[nodiscard]] std::vector<uint8_t> BuildUdp(const FlowKey& flow, std::span<const uint8_t> payload);

}  // namespace tavrio::proxycore::packet
