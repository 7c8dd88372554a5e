// The physical interface that traffic meant to bypass the tunnel must leave
// through.
#pragma once

#include <cstdint>

#include "netcfg/network_configurator.h"

namespace tavrio::awg {

// The index of the interface holding the best IPv4 default route, skipping
// `excludeIfindex` (the tunnel's own, when not 0) and interfaces that are not
// up; 0 when there is none (callers then bind nothing). Never blocks on a lock.
uint32_t ResolveBypassIfindex(uint32_t excludeIfindex);
uint32_t ResolveBypassIfindex(uint32_t excludeIfindex, netcfg::NetworkConfigurator& cfg);

}  // namespace tavrio::awg
