// DNS through systemd-resolved's resolvectl: per-link search domains (with
// the "~." routing domain and the default-route flag when the tunnel carries
// the default route), then servers; "revert" undoes it. Each resolvectl call
// has kResolvectlTimeout; the lock guards only the bookkeeping and is never
// held while resolvectl runs, so calls for one interface must not overlap
// (the interface watcher makes them one after another).
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "netcfg/dns_configurator.h"

namespace tavrio::netcfg {

inline constexpr std::chrono::milliseconds kResolvectlTimeout{5000};

class ResolvectlConfigurator final : public DNSConfigurator {
 public:
  ResolvectlConfigurator(std::string resolvectl, Journal* journal)
      : tool_(std::move(resolvectl)), journal_(journal) {}

  std::string Name() const override { return "systemd-resolved (resolvectl)"; }
  Status Set(const std::string& ifname, int family, const DNSSettings& s) override;
  Status Flush(const std::string& ifname) override;

 private:
  Status run(const std::vector<std::string>& args);
  std::string tool_;
  Journal* journal_;
  std::mutex mu_;
  std::map<std::string, std::map<int, DNSSettings>> links_;
};

}  // namespace tavrio::netcfg
