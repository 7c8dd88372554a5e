// The per-packet header a TUN device opened with IFF_VNET_HDR exchanges
// with the kernel (struct virtio_net_hdr, host byte order), converted to and
// from offload::GSOInfo.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "tun/offload/gso.h"

// Offload bits of TUNSETOFFLOAD newer than some system headers (kernel ABI).
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#define TUN_F_USO6 0x40
#endif

namespace tavrio::tun::linux_impl {

// struct virtio_net_hdr and its values, as the kernel defines them (its
// header cannot be included from C++: it names a member `class`).
struct VnetHeader {
  uint8_t flags;
  uint8_t gsoType;
  uint16_t hdrLen;
  uint16_t gsoSize;
  uint16_t csumStart;
  uint16_t csumOffset;
};
static_assert(sizeof(VnetHeader) == 10);
inline constexpr size_t kVnetHdrSize = sizeof(VnetHeader);
inline constexpr uint8_t kVnetFlagNeedsCsum = 1;
inline constexpr uint8_t kVnetGSONone = 0;
inline constexpr uint8_t kVnetGSOTCPv4 = 1;
inline constexpr uint8_t kVnetGSOTCPv6 = 4;
inline constexpr uint8_t kVnetGSOUDPL4 = 5;
inline constexpr uint8_t kVnetGSOECN = 0x80;

// The header at `p`; nullopt for a segmentation type the device did not ask for.
inline std::optional<offload::GSOInfo> DecodeVnetHeader(const uint8_t* p) {
  VnetHeader h;
  std::memcpy(&h, p, sizeof h);
  offload::GSOInfo info;
  switch (h.gsoType & ~kVnetGSOECN) {
    case kVnetGSONone: info.type = offload::GSOType::None; break;
    case kVnetGSOTCPv4: info.type = offload::GSOType::TCPv4; break;
    case kVnetGSOTCPv6: info.type = offload::GSOType::TCPv6; break;
    case kVnetGSOUDPL4: info.type = offload::GSOType::UDP; break;
    default: return std::nullopt;
  }
  info.needsCsum = (h.flags & kVnetFlagNeedsCsum) != 0;
  info.csumStart = h.csumStart;
  info.csumOffset = h.csumOffset;
  info.hdrLen = h.hdrLen;
  info.gsoSize = h.gsoSize;
  return info;
}

inline void EncodeVnetHeader(const offload::GSOInfo& info, uint8_t* p) {
  VnetHeader h{};
  switch (info.type) {
    case offload::GSOType::None: h.gsoType = kVnetGSONone; break;
    case offload::GSOType::TCPv4: h.gsoType = kVnetGSOTCPv4; break;
    case offload::GSOType::TCPv6: h.gsoType = kVnetGSOTCPv6; break;
    case offload::GSOType::UDP: h.gsoType = kVnetGSOUDPL4; break;
  }
  if (info.needsCsum) h.flags = kVnetFlagNeedsCsum;
  h.csumStart = info.csumStart;
  h.csumOffset = info.csumOffset;
  h.hdrLen = info.hdrLen;
  h.gsoSize = info.gsoSize;
  std::memcpy(p, &h, sizeof h);
}

}  // namespace tavrio::tun::linux_impl
