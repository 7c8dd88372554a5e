// REJECT: every stream and datagram session fails at once (on the loop)
// with "reject: HOST:PORT is refused by the rules".
#pragma once

#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class RejectOutbound final : public Outbound {
 public:
  explicit RejectOutbound(EventLoop& loop) : loop_(loop) {}
  std::unique_ptr<OutboundStream> OpenStream(const Destination& dest, StreamHandler& handler) override;
  std::unique_ptr<OutboundDatagrams> OpenDatagrams(const Destination& dest,
                                                   DatagramHandler& handler) override;

 private:
  EventLoop& loop_;
};

}  // namespace tavrio::proxycore
