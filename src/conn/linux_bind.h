// The Linux UDP bind: one IPv4 and one IPv6 socket (IPV6_V6ONLY) on the same
// port, read with recvmmsg and written with sendmmsg, with the arrival
// address kept per datagram (IP_PKTINFO / IPV6_RECVPKTINFO) so replies leave
// from the address the peer talked to.
//
// Where the kernel offers them, runs of equal-sized datagrams go out as one
// message with UDP_SEGMENT and the receive side takes coalesced messages
// (UDP_GRO), cut back into datagrams; callers see single datagrams either way.
//
// Interface pinning uses SO_BINDTODEVICE (by index where the kernel offers
// SO_BINDTOIFINDEX). Marks use SO_MARK. Both need CAP_NET_ADMIN; without it
// the calls fail with the system error.
#pragma once

#include <memory>

#include "conn/bind.h"

namespace tavrio::conn {

// A new, closed bind. batchSize bounds recvmmsg/sendmmsg vectors.
std::unique_ptr<Bind> NewLinuxBind(size_t batchSize = 128);

}  // namespace tavrio::conn
