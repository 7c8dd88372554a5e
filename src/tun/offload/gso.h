// How a packet handed over with offloads is to be finished: the checksum the
// sender left partial and, for a super-packet, how it is cut into segments.
// The TUN layer converts the kernel's per-packet header to and from this.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrio::tun::offload {

enum class GSOType : uint8_t {
  None,   // one packet
  TCPv4,  // TCP segmentation over IPv4
  TCPv6,  // TCP segmentation over IPv6
  UDP,    // UDP segmentation (either IP version)
};

struct GSOInfo {
  GSOType type = GSOType::None;
  // The transport checksum is partial: the field at csumStart + csumOffset
  // holds the pseudo-header sum, the rest is to be summed from csumStart.
  bool needsCsum = false;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;
  uint16_t hdrLen = 0;   // IP + transport header bytes (a hint only)
  uint16_t gsoSize = 0;  // payload bytes per segment (the last may be shorter)
};

// Header sizes the offload code checks packets against.
inline constexpr size_t kIPv4MinHeader = 20;
inline constexpr size_t kIPv6Header = 40;
inline constexpr size_t kTCPMinHeader = 20;
inline constexpr size_t kTCPMaxHeader = 60;

// IP protocol numbers and TCP flag bits used by the offload code.
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kTCPFlagFIN = 0x01;
inline constexpr uint8_t kTCPFlagSYN = 0x02;
inline constexpr uint8_t kTCPFlagRST = 0x04;
inline constexpr uint8_t kTCPFlagPSH = 0x08;
inline constexpr uint8_t kTCPFlagACK = 0x10;
inline constexpr uint8_t kTCPFlagURG = 0x20;
inline constexpr uint8_t kTCPFlagECE = 0x40;
inline constexpr uint8_t kTCPFlagCWR = 0x80;

}  // namespace tavrio::tun::offload
