/*
 * Raises the metric of competing default routes and later restores it. Both directions add the
 * replacement route before deleting the old one, so the destination keeps a route throughout.
 */
#include "netcfg/other_default_routes.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "base/sys_error.h"

namespace tavrio::netcfg {

Status AdjustOtherDefaultRoutesMetric(NetworkConfigurator& cfg, int family, uint32_t tunnelIfindex,
                                      const std::function<void(const RaisedMetric&)>& onRaised) {
  auto routes = cfg.Routes(family);
  if (!routes) return routes.error();
  for (const auto& r : *routes) {
    if (!r.IsDefault() || r.table != kMainTable || r.ifindex == tunnelIfindex || r.ifindex == 0) continue;
    // Routes already at 100 or more are left alone: metric 0 becomes 100, while 600 stays 600.
    if (r.multipath || r.type != 1 /* RTN_UNICAST */ || r.metric >= kRaisedDefaultMetric) continue;
    Route raised = r;
    raised.metric = kRaisedDefaultMetric;
    if (auto st = cfg.AppendRoute(raised); !st) {
      log::Logf("Failed to update route metric on interface {}: {}", r.ifindex, st.error().Text());
      continue;
    }
    // Called between the two steps, so the caller knows of the change even if the deletion below
    // fails or the process ends first.
    if (onRaised) onRaised(RaisedMetric{r, raised});
    if (auto st = cfg.DeleteRoute(r); !st) {
      log::Logf("Failed to update route metric on interface {}: {}", r.ifindex, st.error().Text());
    }
  }
  return OK();
}

Result<bool> RestoreDefaultRouteMetric(NetworkConfigurator& cfg, const Route& raised,
                                       uint32_t previousMetric) {
  auto routes = cfg.Routes(raised.dst.addr.family);
  if (!routes) return routes.error();
  // Several IPv6 routes raised to the same metric are listed as one route
  // with several next hops; such a route may hold the raised one.
  bool present = std::any_of(routes->begin(), routes->end(), [&](const Route& r) {
    // A multipath entry matches without comparing interface and gateway, since ParseRoute does not
    // decode its next hops.
    return r.dst == raised.dst && r.table == raised.table && r.metric == raised.metric &&
           (r.multipath || (r.ifindex == raised.ifindex && r.gateway == raised.gateway));
  });
  if (!present) return false;
  Route original = raised;
  original.metric = previousMetric;
  // EEXIST means the original is still there, for instance when raising stopped before its
  // deletion.
  if (auto st = cfg.AppendRoute(original); !st && ErrnoOf(st.error()) != EEXIST) return st.error();
  if (auto st = cfg.DeleteRoute(raised); !st) {
    int e = ErrnoOf(st.error());
    // Already gone is the wanted result, so these two errors count as success.
    if (e != ESRCH && e != ENOENT) return st.error();
  }
  log::Logf("Restored metric {} of the default route on interface {}", previousMetric, raised.ifindex);
  return true;
}

}  // namespace tavrio::netcfg
