// The kernel's link, address and route tables, behind one small interface so
// that the logic above it (default-route choice, metric changes, tunnel set-up,
// clean-up of leftovers) can run against an in-memory fake in tests.
//
// Failures carry the kernel's errno (see sys_error.h): EEXIST when adding
// something that is already there, ESRCH/ENOENT/EADDRNOTAVAIL when deleting
// something that is gone, ENODEV for an unknown interface.
//
// Implementations are safe to call from several threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "netcfg/records.h"

namespace tavrio::netcfg {

class NetworkConfigurator {
 public:
  virtual ~NetworkConfigurator() = default;

  [[nodiscard]] virtual Result<std::vector<Link>> Links() = 0;
  [[nodiscard]] virtual Status SetLinkUp(uint32_t ifindex, bool up) = 0;
  [[nodiscard]] virtual Status SetMTU(uint32_t ifindex, uint32_t mtu) = 0;
  [[nodiscard]] virtual Status DeleteLink(uint32_t ifindex) = 0;

  // Every address of the family (AF_INET or AF_INET6) on every interface.
  [[nodiscard]] virtual Result<std::vector<Address>> Addresses(int family) = 0;
  [[nodiscard]] virtual Status AddAddress(const Address& a) = 0;
  [[nodiscard]] virtual Status DeleteAddress(const Address& a) = 0;

  // Every route of the family in every table, in the kernel's dump order.
  [[nodiscard]] virtual Result<std::vector<Route>> Routes(int family) = 0;
  // Adds a route; fails with EEXIST when the same route (destination, table,
  // metric) exists already.
  [[nodiscard]] virtual Status AddRoute(const Route& r) = 0;
  // Adds a route after any existing ones with the same destination, table
  // and metric (only an identical route is refused).
  [[nodiscard]] virtual Status AppendRoute(const Route& r) = 0;
  // Deletes the route matching destination, table, interface, gateway and,
  // when not 0, metric.
  [[nodiscard]] virtual Status DeleteRoute(const Route& r) = 0;

  // Conveniences over Links().
  [[nodiscard]] Result<Link> LinkByName(const std::string& name);
  [[nodiscard]] Result<Link> LinkByIndex(uint32_t index);
};

}  // namespace tavrio::netcfg
