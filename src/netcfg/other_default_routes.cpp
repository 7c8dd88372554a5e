#include "netcfg/other_default_routes.h"

#include "base/log.h"

namespace tavrio::netcfg {

Status AdjustOtherDefaultRoutesMetric(NetworkConfigurator& cfg, int family, uint32_t tunnelIfindex,
                                      const std::function<void(const RaisedMetric&)>& onRaised) {
  auto routes = cfg.Routes(family);
  if (!routes) return routes.error();
  for (const auto& r : *routes) {
    if (!r.IsDefault() || r.table != kMainTable || r.ifindex == tunnelIfindex || r.ifindex == 0) continue;
    if (r.multipath || r.type != 1 /* RTN_UNICAST */ || r.metric >= kRaisedDefaultMetric) continue;
    Route raised = r;
    raised.metric = kRaisedDefaultMetric;
    if (auto st = cfg.AppendRoute(raised); !st) {
      log::Logf("Failed to update route metric on interface {}: {}", r.ifindex, st.error().Text());
      continue;
    }
    if (onRaised) onRaised(RaisedMetric{r, raised});
    if (auto st = cfg.DeleteRoute(r); !st) {
      log::Logf("Failed to update route metric on interface {}: {}", r.ifindex, st.error().Text());
    }
  }
  return OK();
}

}  // namespace tavrio::netcfg
