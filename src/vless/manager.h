// The VLESS tunnel manager: hands the backend's proxy-core document, with its
// TUN inbound forced on, to the in-process proxy core and waits for the TUN
// interface to appear. Behind the common tunnel contract.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "netcfg/network_configurator.h"
#include "proxycore/core.h"
#include "tunnel/manager.h"
#include "vless/log_forwarder.h"

namespace tavrio::vless {

struct ManagerOptions {
  // The proxy core; empty: the process-wide one.
  std::shared_ptr<proxycore::Core> core;
  // Where interfaces are looked up and stale ones removed; empty: the
  // system's rtnetlink.
  std::shared_ptr<netcfg::NetworkConfigurator> net;
  // The core's home folder; empty: mihomoHomeDir(productName).
  std::string homeDir;
  // The wait for the TUN interface after an apply: tries × interval.
  int ifindexTries = 40;
  std::chrono::milliseconds ifindexInterval{150};
  // The waits for stale interfaces to go, between attempts and after a stop.
  std::chrono::milliseconds removalTimeout{5000};
};

// Checks the TUN device node (a failure is only logged), creates the core's
// home folder (0700; a failure is only logged), gives it to the core and
// starts the log forwarding of that core if it is not running yet. The
// manager starts "disconnected" with the interface name
// sanitizeTunnelName(productName). Never fails.
std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName,
                                            ManagerOptions opts = ManagerOptions{});

// The state machine:
//
//   any --Connect with a blank body--> unchanged ("empty vless config")
//   any --envelope or document rejected--> error
//   any --document prepared--> connecting
//   connecting --an attempt applied and the interface appeared--> connected
//   connecting --both attempts failed, or ctx ended after a failure--> error
//   any --Disconnect--> disconnected
//
// An attempt clears the last TUN error, applies the document to the core and
// waits for the interface (ifindexTries × ifindexInterval, ending early with
// ctx). A failed attempt logs "[vless] start attempt N/2 failed: …", shuts
// the core down and clears its TUN record; before the second attempt stale
// interfaces of the tunnel name are removed and waited for. Connecting again
// while connected applies the new document to the running core. Nothing
// watches the core after a successful start.
//
// Locks: `mu_` serialises Connect and Disconnect; the status and the index
// are atomics, so GetStatus, IsConnected and TunnelInterfaceIndex never wait
// and can see "connecting".
class Manager final : public tunnel::Manager {
 public:
  Manager(std::string tunnelName, ManagerOptions opts, std::shared_ptr<LogForwarder> forwarder);
  // A manager that ends with its tunnel up (the program quitting) shuts the
  // core down: the core runs in this process, and its routes and their
  // journal would otherwise outlive the tunnel until the next start.
  ~Manager() override;

  tavrio::Status Connect(const Context& ctx, const std::string& envelopeText) override;
  // Shuts the core down, clears its TUN record, waits up to removalTimeout
  // for the interface to go (logging "[vless] adapter %q still present after
  // shutdown" when it stays); always succeeds.
  tavrio::Status Disconnect(const Context& ctx) override;
  Result<tunnel::Status> GetStatus(const Context& ctx) override;
  Result<bool> IsConnected(const Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override { return ownIfindex.load(); }

  const std::string& TunnelName() const { return tunnelName; }

 private:
  using State = tunnel::State;

  // One attempt; the interface index on success.
  [[nodiscard]] Result<uint32_t> startLocked(const Context& ctx, const std::string& document);
  [[nodiscard]] Result<uint32_t> waitForIfindex(const Context& ctx, const std::string& name);
  void shutdownCore();
  netcfg::NetworkConfigurator* net();

  const std::string tunnelName;
  const ManagerOptions opts_;
  const std::shared_ptr<LogForwarder> forwarder_;

  std::mutex mu_;  // held for the whole of Connect and Disconnect
  std::atomic<State> status_{State::Disconnected};
  std::atomic<uint32_t> ownIfindex{0};

  std::once_flag netOnce_;
  std::shared_ptr<netcfg::NetworkConfigurator> systemNet_;
};

}  // namespace tavrio::vless
