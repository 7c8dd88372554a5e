// A TCP super-packet kept whole: for a reader whose TCP stack takes segments
// of any length (a user-space stack), one packet in place of dozens of
// segments saves the cutting, the per-segment headers and the per-segment
// work of the stack.
#pragma once

#include <cstdint>
#include <span>

namespace tavrio::tun::offload {

// Makes `pkt`, a TCP super-packet as the kernel hands it over (one IPv4 or
// IPv6 header without extension headers and one TCP header before the whole
// payload; the TCP checksum partial), one valid IP packet: its length field
// set to its size, the IPv4 header checksum and the TCP checksum complete.
// False, with `pkt` unchanged, for anything else and for a packet longer than
// an IP length field can say; such a packet is to be cut into segments.
[[nodiscard]] bool FinishWholeTcp(std::span<uint8_t> pkt);

}  // namespace tavrio::tun::offload
