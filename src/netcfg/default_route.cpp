#include "netcfg/default_route.h"

#include <unordered_map>

namespace tavrio::netcfg {

Result<std::optional<Route>> BestDefaultRoute(NetworkConfigurator& cfg, int family, uint32_t excludeIfindex) {
  auto routes = cfg.Routes(family);
  if (!routes) return routes.error();
  auto links = cfg.Links();
  if (!links) return links.error();
  std::unordered_map<uint32_t, const Link*> byIndex;
  for (const auto& l : *links) byIndex[l.index] = &l;

  std::optional<Route> best;
  for (const auto& r : *routes) {
    if (!r.IsDefault() || r.table != kMainTable || r.type != 1 /* RTN_UNICAST */ || r.ifindex == 0) continue;
    if (excludeIfindex != 0 && r.ifindex == excludeIfindex) continue;
    auto it = byIndex.find(r.ifindex);
    if (it == byIndex.end() || !it->second->OperUp()) continue;
    if (!best || r.metric < best->metric) best = r;
  }
  return best;
}

Result<Route> PhysicalGateway(NetworkConfigurator& cfg, int family, uint32_t tunnelIfindex) {
  auto best = BestDefaultRoute(cfg, family, tunnelIfindex);
  if (!best) return best.error();
  if (!*best) return Error("no physical default route found");
  return **best;
}

}  // namespace tavrio::netcfg
