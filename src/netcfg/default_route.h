// The choice of the physical default route: the one the tunnel's own traffic
// (its UDP sockets, the bypassing HTTP client, endpoint exclusion routes) must
// leave through.
#pragma once

#include <cstdint>
#include <optional>

#include "netcfg/network_configurator.h"

namespace tavrio::netcfg {

// Among the family's default routes (prefix length 0, unicast, main table)
// whose interface is not `excludeIfindex` (when not 0) and is operationally
// up, the one with the smallest metric; the first in the kernel's order wins
// a tie. Linux has no separate interface metric, so the route metric is the
// effective one. nullopt when none qualifies; an error when the tables
// cannot be read.
[[nodiscard]] Result<std::optional<Route>> BestDefaultRoute(NetworkConfigurator& cfg, int family,
                                                           uint32_t excludeIfindex);

// The physical gateway for endpoint exclusion routes: BestDefaultRoute, or
// the error "no physical default route found".
[[nodiscard]] Result<Route> PhysicalGateway(NetworkConfigurator& cfg, int family, uint32_t tunnelIfindex);

}  // namespace tavrio::netcfg
