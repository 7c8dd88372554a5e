// The bypass interface choice on real route tables in a namespace.
#include <net/if.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "awg/bypass.h"
#include "netcfg/linux/netlink_configurator.h"
#include "unit/netcfg/netns.h"

namespace tavrio::testing {
namespace {

// The checks share one namespace and build on each other: every route or link change stays in
// place for the later ones, so their order matters. The first argument is the interface index to
// leave out, with 0 excluding none.
TEST(ResolveBypassIfindexTest, Choices) {
  Netns ns;
  std::shared_ptr<netcfg::NetlinkConfigurator> cfg;
  {
    Netns::Enter in(ns);
    cfg = netcfg::NetlinkConfigurator::Open().value();
  }
  // A veth end has carrier only while its peer is up, so leaving the peer down gives an interface
  // that is set up but has no carrier.
  auto veth = [&](const std::string& n, const std::string& addr, bool carrier) {
    ns.Ip("link add " + n + " type veth peer name " + n + "p");
    ns.Ip("addr add " + addr + " dev " + n);
    ns.Ip("link set " + n + " up");
    if (carrier) ns.Ip("link set " + n + "p up");
    return cfg->LinkByName(n)->index;
  };
  uint32_t eth = veth("eth0", "10.1.0.2/24", true);
  uint32_t wlan = veth("wlan0", "10.2.0.2/24", true);
  veth("down0", "10.3.0.2/24", false);
  ns.Ip("tuntap add dev tun0 mode tun");
  ns.Ip("link set tun0 up");
  uint32_t tun = cfg->LinkByName("tun0")->index;

  EXPECT_EQ(awg::ResolveBypassIfindex(0, *cfg), 0u) << "no default route at all";
  // Metric 0 beats every route added below, so only the exclusion by index keeps tun0 from
  // winning.
  ns.Ip("route add default dev tun0 metric 0");
  EXPECT_EQ(awg::ResolveBypassIfindex(tun, *cfg), 0u) << "only the tunnel's own default route";
  ns.Ip("route add default via 10.1.0.1 dev eth0 metric 600");
  ns.Ip("route add default via 10.2.0.1 dev wlan0 metric 100");
  // Metric 5 would beat wlan0's 100, but down0 has no carrier.
  ns.Ip("route add default via 10.3.0.1 dev down0 metric 5");
  EXPECT_EQ(awg::ResolveBypassIfindex(tun, *cfg), wlan) << "lowest metric among interfaces that are up";
  EXPECT_EQ(awg::ResolveBypassIfindex(wlan, *cfg), eth);
  EXPECT_EQ(awg::ResolveBypassIfindex(0, *cfg), wlan) << "a TUN without a reader has no carrier";
  ns.Ip("link set wlan0p down");
  // The carrier change reaches the link's flags asynchronously.
  for (int i = 0; i < 100 && ns.IpOut("link show wlan0").find("NO-CARRIER") == std::string::npos; ++i) {
    // Waits at most 100 times 20 ms, about two seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(awg::ResolveBypassIfindex(tun, *cfg), eth) << "an interface without carrier is never chosen";
}

}  // namespace
}  // namespace tavrio::testing
