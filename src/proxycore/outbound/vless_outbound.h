// VLESS: streams and UDP sessions through a VLESS server.
#pragma once

#include "proxycore/config/document.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class VLESSOutbound final : public Outbound {
 public:
  VLESSOutbound(config::Proxy proxy, OutboundEnv env) : proxy_(std::move(proxy)), env_(std::move(env)) {}
  std::unique_ptr<OutboundStream> OpenStream(const Destination& dest, StreamHandler& handler) override;
  std::unique_ptr<OutboundDatagrams> OpenDatagrams(const Destination& dest,
                                                   DatagramHandler& handler) override;

 private:
  const config::Proxy proxy_;
  const OutboundEnv env_;
};

}  // namespace tavrio::proxycore
