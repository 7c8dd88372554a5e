// Raising the metric of the default routes outside the tunnel, so that the
// tunnel's own default route wins.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "netcfg/network_configurator.h"

namespace tavrio::netcfg {

inline constexpr uint32_t kRaisedDefaultMetric = 100;

struct RaisedMetric {
  Route before;  // the route as it was
  Route after;   // the same route with the raised metric
};

// For every main-table default route of the family (0.0.0.0/0 or ::/0) that
// is not on `tunnelIfindex` and has a metric below 100: re-creates it with
// metric 100 (the kernel keys routes by metric, so the new route is added
// before the old one is deleted and the destination is never unrouted; two
// such routes may end up with the same metric 100).
// `onRaised` hears about each route changed, before the old one is deleted.
// A route that cannot be changed logs
//   "Failed to update route metric on interface %d: %v"
// and the next is tried. Only reading the table can fail the call.
// Routes with several next hops are left alone.
[[nodiscard]] Status AdjustOtherDefaultRoutesMetric(NetworkConfigurator& cfg, int family, uint32_t tunnelIfindex,
                                                    const std::function<void(const RaisedMetric&)>& onRaised = {});

}  // namespace tavrio::netcfg
