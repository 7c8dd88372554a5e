// Manager options for a tunnel run inside the client namespace of a
// Topology: network access opened there, DNS into a private resolver file,
// the journal and control socket in the test's folder.
#pragma once

#include <fstream>

#include "awg/manager.h"
#include "netcfg/dns_resolvconf.h"
#include "netcfg/linux/netlink_configurator.h"
#include "netcfg/linux/netlink_notifier.h"
#include "topology.h"

namespace tavrio::testing {

struct ClientEnv {
  awg::ManagerOptions opts;
  std::string resolvConf, journalPath;

  // Call with the calling thread inside the client namespace.
  explicit ClientEnv(const TempDir& dir) {
    resolvConf = dir / "resolv.conf";
    std::ofstream(resolvConf) << "nameserver 192.0.2.53\n";
    journalPath = dir / "client.journal";
    auto& n = opts.runner.net;
    n.cfg = netcfg::NetlinkConfigurator::Open().value();
    n.notifier = netcfg::NetlinkNotifier::Start().value();
    n.journal = std::shared_ptr<netcfg::Journal>(netcfg::Journal::Open(journalPath).value());
    n.dns = std::make_shared<netcfg::ResolvConfConfigurator>(resolvConf, n.journal.get());
    opts.runner.socketDir = dir / "run";
    opts.runner.ringLog = false;
    opts.runner.scriptPolicy = dir / "policy";
  }
};

}  // namespace tavrio::testing
