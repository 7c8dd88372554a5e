// The address space a tunnel configuration keeps inside the tunnel under the
// local route: its interface networks and IPv4 resolvers.
#include "routing/tunnel_own.h"

#include <gtest/gtest.h>

#include "unit/routing/prefix_texts.h"

namespace tavrio::routing {
namespace {

TEST(TunnelOwnPrefixesTest, InterfaceAddressesAndResolvers) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"provider shape",
       "[Interface]\nPrivateKey = k\nAddress = 10.66.0.2/24\nDNS = 10.66.0.1\n[Peer]\nAllowedIPs = "
       "0.0.0.0/0\n",
       {"10.66.0.0/24", "10.66.0.1/32"}},
      {"lists, IPv6, names and case",
       "[interface]\r\naddress=10.8.0.7/32, fd00::7/64\r\nDns = 1.1.1.1, fd00::1, corp.example\r\n",
       {"10.8.0.7/32", "1.1.1.1/32"}},
      {"peer keys are not the interface's", "[Peer]\nAddress = 10.9.0.0/16\nDNS = 10.9.0.1\n", {}},
      {"malformed entries skipped",
       "[Interface]\nAddress = 10.1.2.3/33, 300.1.1.1/24, 10.1.2.3/30\n",
       {"10.1.2.0/30"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(TunnelOwnPrefixes(c.text)), c.want) << c.name;
}

}  // namespace
}  // namespace tavrio::routing
