// Control messages of the Linux bind's datagrams: the source address a
// datagram leaves from (IP_PKTINFO / IPV6_PKTINFO), the segment size of a
// UDP_SEGMENT send, and on receive the arrival address and the UDP_GRO
// segment size.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "conn/endpoint.h"

namespace tavrio::conn::linux_impl {

// Room for the control messages of one sent datagram or message.
inline constexpr size_t kSendControlSize = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t));
// Room for the control messages of one received message: arrival address
// and segment size, with slack so nothing is cut (MSG_CTRUNC would hide the
// segment size and merge datagrams).
inline constexpr size_t kRecvControlSize = 2 * CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int));

// Writes a control message at `at` (aligned for cmsghdr, with room for it)
// and returns the bytes it takes (CMSG_SPACE).
// Source address of `ep` (which must have one of its own family).
size_t PutSourceCmsg(uint8_t* at, const Endpoint& ep);
// UDP_SEGMENT with `segment` bytes per datagram.
size_t PutSegmentCmsg(uint8_t* at, uint16_t segment);

// What a received message's control messages say.
struct ReceivedInfo {
  size_t segment = 0;  // UDP_GRO segment size; 0 = a single datagram
};
// Sets the arrival address on `ep` and returns the rest.
ReceivedInfo ReadReceivedCmsgs(const msghdr& h, Endpoint& ep);

}  // namespace tavrio::conn::linux_impl
