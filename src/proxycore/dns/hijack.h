// Which DNS traffic the engine answers itself: the "dns-hijack" entries of
// the TUN settings ("any:53", "tcp://any:53", "udp://198.18.0.2:53"). An
// entry without a scheme means UDP.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore::dns {

class Hijack {
 public:
  // Errors name the entry that cannot be read.
  [[nodiscard]] static Result<Hijack> Parse(const std::vector<std::string>& entries);
  bool MatchesUdp(const Endpoint& dst) const { return matches(udp_, dst); }
  bool MatchesTcp(const Endpoint& dst) const { return matches(tcp_, dst); }
  bool Empty() const { return udp_.empty() && tcp_.empty(); }

 private:
  struct Target {
    bool anyAddress = false;
    netcfg::IPAddr addr;
    uint16_t port = 53;
  };
  static bool matches(const std::vector<Target>& ts, const Endpoint& dst);
  std::vector<Target> udp_, tcp_;
};

}  // namespace tavrio::proxycore::dns
