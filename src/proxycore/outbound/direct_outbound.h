// DIRECT: streams over TCP connections and datagram sessions over connected
// UDP sockets of this machine, straight to the destination.
#pragma once

#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class DirectOutbound final : public Outbound {
 public:
  explicit DirectOutbound(OutboundEnv env) : env_(std::move(env)) {}
  std::unique_ptr<OutboundStream> OpenStream(const Destination& dest, StreamHandler& handler) override;
  std::unique_ptr<OutboundDatagrams> OpenDatagrams(const Destination& dest,
                                                   DatagramHandler& handler) override;

 private:
  const OutboundEnv env_;
};

}  // namespace tavrio::proxycore
