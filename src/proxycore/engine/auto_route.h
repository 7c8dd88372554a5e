// The routes that send the system's traffic into the TUN: the two halves of
// each family's address space (0.0.0.0/1 and 128.0.0.0/1, ::/1 and 8000::/1)
// through the TUN, which beat the default route by being more specific while
// leaving it and its metric alone (no policy rules needed, and removing them
// restores the system exactly), plus a host route for each proxy server
// through the uplink so the engine's own connections never loop back into
// the TUN. IPv6 is routed only when the system has an IPv6 default route.
//
// Every route is written to the journal before it is added, so a run that
// dies leaves a record the next start undoes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "netcfg/journal.h"
#include "netcfg/network_configurator.h"

namespace tavrio::proxycore {

struct AutoRouteOptions {
  uint32_t tunIndex = 0;
  std::string tunName;
  std::vector<netcfg::IPAddr> servers;  // proxy servers: routed through the uplink
  bool ipv6 = true;                     // false: the TUN carries no IPv6 (leave IPv6 alone)
};

class AutoRoute {
 public:
  // Errors: "no physical default route found" when there is no IPv4 uplink,
  // or the failing change; what was added is removed again.
  [[nodiscard]] static Result<std::unique_ptr<AutoRoute>> Install(netcfg::NetworkConfigurator& cfg,
                                                                  netcfg::Journal* journal,
                                                                  const AutoRouteOptions& opts);
  // Removes the routes and their journal entries.
  ~AutoRoute();
  AutoRoute(const AutoRoute&) = delete;
  AutoRoute& operator=(const AutoRoute&) = delete;

  // The uplink of a family (its interface index), 0 when it has none.
  uint32_t Uplink(int family) const { return family == AF_INET6 ? uplink6_ : uplink4_; }

 private:
  AutoRoute(netcfg::NetworkConfigurator& cfg, netcfg::Journal* journal) : cfg_(cfg), journal_(journal) {}
  [[nodiscard]] Status add(const netcfg::Route& r, const std::string& ifname);

  netcfg::NetworkConfigurator& cfg_;
  netcfg::Journal* journal_;
  struct Added {
    netcfg::Route route;
    std::string ifname;
  };
  std::vector<Added> added_;
  uint32_t uplink4_ = 0, uplink6_ = 0;
};

}  // namespace tavrio::proxycore
