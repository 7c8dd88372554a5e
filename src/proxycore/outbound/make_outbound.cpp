/*
 * Chooses the outbound by the proxy's type. REJECT dereferences env.loop right here, so the loop
 * must be set.
 */
#include "proxycore/outbound/direct_outbound.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/outbound/reject_outbound.h"
#include "proxycore/outbound/vless_outbound.h"

namespace tavrio::proxycore {

std::unique_ptr<Outbound> MakeOutbound(const config::Proxy& proxy, const OutboundEnv& env) {
  switch (proxy.type) {
    case config::ProxyType::Direct:
      return std::make_unique<DirectOutbound>(env);
    case config::ProxyType::Reject:
      return std::make_unique<RejectOutbound>(*env.loop);
    case config::ProxyType::VLESS:
      return std::make_unique<VLESSOutbound>(proxy, env);
  }
  // A type value outside the cases above gets an outbound that refuses traffic, not a null
  // pointer.
  return std::make_unique<RejectOutbound>(*env.loop);
}

}  // namespace tavrio::proxycore
