// Raising the metric of the default routes outside the tunnel, so that the
// tunnel's own default route wins, and putting it back when the tunnel stops
// (or, after a crash, at the next start).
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

// Puts a route raised by AdjustOtherDefaultRoutesMetric back: while a route
// like `raised` is there (same destination, table, interface and gateway,
// with the raised metric), the route with `previousMetric` is added (one
// already there counts, as after a crash between the two steps of raising)
// and the raised one deleted, in that order. True when it was put back,
// false when the raised route is gone (its interface went away, or someone
// changed it since), which is left alone. Logs
//   "Restored metric %d of the default route on interface %d"
[[nodiscard]] Result<bool> RestoreDefaultRouteMetric(NetworkConfigurator& cfg, const Route& raised,
                                                     uint32_t previousMetric);

}  // namespace tavrio::netcfg
