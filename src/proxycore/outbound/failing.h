// A stream or datagram session that only reports an error, from the loop:
// what an outbound hands out when it cannot or must not carry the traffic
// (REJECT, UDP through a proxy that does not allow it).
#pragma once

#include <memory>

#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

[[nodiscard]] std::unique_ptr<OutboundStream> FailingStream(EventLoop& loop, StreamHandler& handler,
                                                            Error err);
[[nodiscard]] std::unique_ptr<OutboundDatagrams> FailingDatagrams(EventLoop& loop, DatagramHandler& handler,
                                                                  Error err);

}  // namespace tavrio::proxycore
