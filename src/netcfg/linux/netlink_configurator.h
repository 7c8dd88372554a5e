// NetworkConfigurator over rtnetlink. Works in the network namespace of the
// thread that called Open().
#pragma once

#include <memory>

#include "netcfg/linux/netlink_socket.h"
#include "netcfg/network_configurator.h"

namespace tavrio::netcfg {

class NetlinkConfigurator final : public NetworkConfigurator {
 public:
  [[nodiscard]] static Result<std::shared_ptr<NetlinkConfigurator>> Open();

  Result<std::vector<Link>> Links() override;
  Status SetLinkUp(uint32_t ifindex, bool up) override;
  Status SetMTU(uint32_t ifindex, uint32_t mtu) override;
  Status DeleteLink(uint32_t ifindex) override;
  Result<std::vector<Address>> Addresses(int family) override;
  Status AddAddress(const Address& a) override;
  Status DeleteAddress(const Address& a) override;
  Result<std::vector<Route>> Routes(int family) override;
  Status AddRoute(const Route& r) override;
  Status AppendRoute(const Route& r) override;
  Status DeleteRoute(const Route& r) override;

 private:
  explicit NetlinkConfigurator(std::unique_ptr<NetlinkSocket> s) : sock_(std::move(s)) {}
  Status changeLink(uint32_t ifindex, unsigned flags, unsigned change, uint32_t mtu, const char* what);
  Status changeAddress(const Address& a, int type, const char* what);
  Status changeRoute(const Route& r, int type, unsigned flags, const char* what);
  std::unique_ptr<NetlinkSocket> sock_;
};

// The process's shared configurator for its own network namespace, opened on
// first use. Fails only when rtnetlink cannot be opened at all.
[[nodiscard]] Result<std::shared_ptr<NetworkConfigurator>> SystemConfigurator();

}  // namespace tavrio::netcfg
