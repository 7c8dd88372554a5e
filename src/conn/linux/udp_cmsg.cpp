/*
 * Encodes and decodes the ancillary data that travels beside UDP payloads. The writers fill a
 * small value and hand it to one helper, which lays out header, data and padding and returns the
 * space used, so the next message can go right behind. The reader walks the received list once,
 * storing the address in the endpoint and returning the segment size.
 */
#include "conn/linux/udp_cmsg.h"

#include <netinet/udp.h>

#include <array>
#include <cstring>

namespace tavrio::conn::linux_impl {
namespace {

size_t put(uint8_t* at, int level, int type, const void* data, size_t len) {
  cmsghdr c{};
  c.cmsg_level = level;
  c.cmsg_type = type;
  c.cmsg_len = CMSG_LEN(len);
  // Zeroing the whole space first leaves the padding defined: on 64-bit Linux a 2-byte segment
  // size takes 24 bytes, 16 of header, 2 of data and 6 of zeros.
  std::memset(at, 0, CMSG_SPACE(len));
  std::memcpy(at, &c, sizeof c);
  std::memcpy(CMSG_DATA(reinterpret_cast<cmsghdr*>(at)), data, len);
  return CMSG_SPACE(len);
}

}  // namespace

size_t PutSourceCmsg(uint8_t* at, const Endpoint& ep) {
  if (ep.IsV6()) {
    in6_pktinfo pi{};
    std::memcpy(&pi.ipi6_addr, ep.SrcIP().bytes.data(), 16);
    // Link-local sources only mean something together with their link.
    if (IN6_IS_ADDR_LINKLOCAL(&pi.ipi6_addr)) pi.ipi6_ifindex = ep.SrcIfindex();
    return put(at, IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
  }
  // The interface index stays 0, so an IPv4 message names just the source address.
  in_pktinfo pi{};
  std::memcpy(&pi.ipi_spec_dst, ep.SrcIP().bytes.data(), 4);
  return put(at, IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
}

size_t PutSegmentCmsg(uint8_t* at, uint16_t segment) {
  return put(at, SOL_UDP, UDP_SEGMENT, &segment, sizeof segment);
}

ReceivedInfo ReadReceivedCmsgs(const msghdr& hIn, Endpoint& ep) {
  ReceivedInfo info;
  auto& h = const_cast<msghdr&>(hIn);  // the CMSG macros take non-const
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), &pi.ipi_addr, 4);
      ep.SetSrc(IPAddr::V4(a), static_cast<uint32_t>(pi.ipi_ifindex));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), &pi.ipi6_addr, 16);
      ep.SetSrc(IPAddr::V6(a), pi.ipi6_ifindex);
    } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0) info.segment = static_cast<size_t>(size);
    }
  }
  return info;
}

}  // namespace tavrio::conn::linux_impl
