/*
 * Answers each open with an object that only fails, so no name is resolved and no socket made. The
 * error text is built during the call, so dest may go away afterwards, but the handler must
 * outlive the returned object.
 */
#include "proxycore/outbound/reject_outbound.h"

#include "proxycore/outbound/endpoint.h"
#include "proxycore/outbound/failing.h"

namespace tavrio::proxycore {
namespace {

Error Refused(const Destination& dest) {
  return Error("reject: " + HostPort(dest) + " is refused by the rules");
}

}  // namespace

std::unique_ptr<OutboundStream> RejectOutbound::OpenStream(const Destination& dest, StreamHandler& handler) {
  return FailingStream(loop_, handler, Refused(dest));
}

std::unique_ptr<OutboundDatagrams> RejectOutbound::OpenDatagrams(const Destination& dest,
                                                                 DatagramHandler& handler) {
  return FailingDatagrams(loop_, handler, Refused(dest));
}

}  // namespace tavrio::proxycore
