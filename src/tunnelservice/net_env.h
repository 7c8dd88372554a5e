// The system services the tunnel service works through, gathered so tests can
// substitute them (and so one process can run tunnels in several network
// namespaces).
#pragma once

#include <memory>
#include <string>

#include "netcfg/change_notifier.h"
#include "netcfg/dns_configurator.h"
#include "netcfg/journal.h"
#include "netcfg/network_configurator.h"

namespace tavrio::tunnelservice {

struct NetEnv {
  std::shared_ptr<netcfg::NetworkConfigurator> cfg;
  std::shared_ptr<netcfg::ChangeNotifier> notifier;
  std::shared_ptr<netcfg::DNSConfigurator> dns;
  std::shared_ptr<netcfg::Journal> journal;           // may be absent
  std::string ipv6ConfRoot = "/proc/sys/net/ipv6/conf";  // per-interface IPv6 switches
};

}  // namespace tavrio::tunnelservice
