// Fake-ip addresses: each name asked for gets an address of its own from a
// private range, so that a connection to that address later tells the
// engine which name the application meant. When the range is used up the
// oldest assignment is given to the new name.
//
// Loop thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "netcfg/ip.h"

namespace tavrio::proxycore::dns {

class FakeIpPool {
 public:
  // IPv4 `range` (for example 198.18.0.0/16); the first `reserved` host
  // addresses after the network address are never handed out (the TUN and
  // the stack use them), nor is the last (broadcast).
  FakeIpPool(netcfg::IPPrefix range, uint32_t reserved);

  // The name's address (the same one while it stays assigned).
  netcfg::IPAddr Allocate(const std::string& name);
  // The name of an address of the range; nothing for an unassigned one.
  std::optional<std::string> Lookup(const netcfg::IPAddr& addr) const;
  bool Contains(const netcfg::IPAddr& addr) const { return range_.Contains(addr); }
  const netcfg::IPPrefix& Range() const { return range_; }

 private:
  netcfg::IPPrefix range_;
  uint32_t first_, last_, next_;
  std::unordered_map<std::string, uint32_t> byName_;
  std::unordered_map<uint32_t, std::string> byAddr_;
};

}  // namespace tavrio::proxycore::dns
