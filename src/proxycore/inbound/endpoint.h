// An address and port as the TUN inbound sees them on its packets.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "netcfg/ip.h"

namespace tavrio::proxycore {

struct Endpoint {
  netcfg::IPAddr addr;
  uint16_t port = 0;

  std::string String() const;
  friend bool operator==(const Endpoint& a, const Endpoint& b) {
    return a.addr == b.addr && a.port == b.port;
  }
};

// A flow's identity: who sent it and where it was going.
struct FlowKey {
  Endpoint src;
  Endpoint dst;
  friend bool operator==(const FlowKey& a, const FlowKey& b) { return a.src == b.src && a.dst == b.dst; }
};

struct FlowKeyHash {
  size_t operator()(const FlowKey& k) const;
};

}  // namespace tavrio::proxycore
