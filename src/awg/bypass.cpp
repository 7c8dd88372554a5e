/*
 * Finds the interface for traffic outside the tunnel by asking netcfg for the best IPv4 default
 * route; a failed lookup is logged and gives 0.
 */
#include "awg/bypass.h"

#include "base/log.h"
#include "netcfg/default_route.h"
#include "netcfg/linux/netlink_configurator.h"

namespace tavrio::awg {

uint32_t ResolveBypassIfindex(uint32_t excludeIfindex, netcfg::NetworkConfigurator& cfg) {
  auto best = netcfg::BestDefaultRoute(cfg, AF_INET, excludeIfindex);
  if (!best) {
    log::Logf("[bypass] GetIPForwardTable2 failed: {}", best.error().Text());
    return 0;
  }
  // A lookup can succeed yet hold no route; that also gives 0, without a log line.
  return *best ? (*best)->ifindex : 0;
}

uint32_t ResolveBypassIfindex(uint32_t excludeIfindex) {
  auto cfg = netcfg::SystemConfigurator();
  if (!cfg) {
    log::Logf("[bypass] GetIPForwardTable2 failed: {}", cfg.error().Text());
    return 0;
  }
  return ResolveBypassIfindex(excludeIfindex, **cfg);
}

}  // namespace tavrio::awg
