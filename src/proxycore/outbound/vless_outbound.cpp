#include "proxycore/outbound/vless_outbound.h"

#include "proxycore/outbound/failing.h"

namespace tavrio::proxycore {
namespace {

Error Unavailable(const config::Proxy& proxy) {
  return Error("vless: connections through proxy \"" + proxy.name + "\" are not available yet");
}

}  // namespace

std::unique_ptr<OutboundStream> VLESSOutbound::OpenStream(const Destination&, StreamHandler& handler) {
  return FailingStream(*env_.loop, handler, Unavailable(proxy_));
}

std::unique_ptr<OutboundDatagrams> VLESSOutbound::OpenDatagrams(const Destination&,
                                                                DatagramHandler& handler) {
  return FailingDatagrams(*env_.loop, handler, Unavailable(proxy_));
}

}  // namespace tavrio::proxycore
