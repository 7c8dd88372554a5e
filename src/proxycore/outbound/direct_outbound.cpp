/*
 * Opens streams as TcpStream and datagram sessions as UdpSession, both from the same env_. The
 * caller owns the result; a stream keeps only a reference to its handler, which must outlive it.
 */
#include "proxycore/outbound/direct_outbound.h"

#include "proxycore/outbound/tcp_stream.h"
#include "proxycore/outbound/udp_session.h"

namespace tavrio::proxycore {

std::unique_ptr<OutboundStream> DirectOutbound::OpenStream(const Destination& dest, StreamHandler& handler) {
  return std::make_unique<TcpStream>(env_, dest, handler);
}

std::unique_ptr<OutboundDatagrams> DirectOutbound::OpenDatagrams(const Destination& dest,
                                                                 DatagramHandler& handler) {
  return std::make_unique<UdpSession>(env_, dest, handler);
}

}  // namespace tavrio::proxycore
