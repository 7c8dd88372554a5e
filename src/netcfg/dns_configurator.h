// DNS for the tunnel's interface. Two back-ends form a fallback chain (see
// NewDNSConfigurator): systemd-resolved through resolvectl when it runs, else
// the resolver file (/etc/resolv.conf) replaced and later restored exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "netcfg/ip.h"

namespace tavrio::netcfg {

class Journal;

struct DNSSettings {
  std::vector<IPAddr> servers;            // only those of the family being set are used
  std::vector<std::string> searchDomains;
  bool defaultRoute = false;              // the tunnel carries the default route of this family
};

class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  // The back-end's name for log lines.
  virtual std::string Name() const = 0;
  // Sets the interface's DNS for one family (AF_INET or AF_INET6); what was
  // set for the other family stays.
  [[nodiscard]] virtual Status Set(const std::string& ifname, int family, const DNSSettings& s) = 0;
  // Undoes everything Set did for the interface; nothing set is no error.
  [[nodiscard]] virtual Status Flush(const std::string& ifname) = 0;
};

struct DNSOptions {
  std::string resolvConfPath = "/etc/resolv.conf";
  std::string resolvectl = "resolvectl";  // a name searched in $PATH, or a path
  // Present while systemd-resolved runs.
  std::string resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";
  Journal* journal = nullptr;             // where changes are recorded, may be absent
};

// Picks the back-end and logs "DNS back-end: %s".
std::unique_ptr<DNSConfigurator> NewDNSConfigurator(const DNSOptions& opts);

}  // namespace tavrio::netcfg
