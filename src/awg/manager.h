// The AWG tunnel manager: runs the AmneziaWG tunnel inside this process
// through the tunnel runner, behind the common tunnel contract.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/manager.h"
#include "netcfg/network_configurator.h"
#include "tunnelservice/runner_options.h"
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::awg {

struct ManagerOptions {
  tunnelservice::RunnerOptions runner = tunnelservice::DefaultRunnerOptions();
  // Where the configuration copy is kept while the tunnel runs; a private
  // (0700) folder. Empty: "corvane" in the user's runtime folder.
  std::string configDir;
};

// Checks the TUN device node first (a failure is only logged). The manager
// starts "disconnected" with the tunnel name sanitizeTunnelName(productName).
std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName, ManagerOptions opts = ManagerOptions{});

// The AWG manager's state machine: "disconnected" -> "connecting" ->
// "connected" (or "error"), back to "disconnected" on Disconnect or when the
// exit waiter sees the runner end. Connect and Disconnect hold `mu` for their
// whole run; GetStatus/IsConnected take it shared; TunnelInterfaceIndex
// never blocks.
class Manager final : public tunnel::Manager, public std::enable_shared_from_this<Manager> {
 public:
  Manager(std::string tunnelName, ManagerOptions opts);
  ~Manager() override;

  tavrio::Status Connect(const Context& ctx, const std::string& configText) override;
  tavrio::Status Disconnect(const Context& ctx) override;
  Result<tunnel::Status> GetStatus(const Context& ctx) override;
  Result<bool> IsConnected(const Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override { return ownIfindex.load(); }

  const std::string& TunnelName() const { return tunnelName; }
  // The configuration file of the running tunnel ("" when none).
  std::string ConfigPath();

 private:
  void stopTunnelLocked(const Context* ctx);
  uint32_t lookupIfindex(const std::string& name);
  netcfg::NetworkConfigurator* cfg();
  Result<std::string> configDirectory();

  std::shared_mutex mu;
  tunnel::Status currentState = tunnel::StatusDisconnected;
  std::string tunnelName;
  std::string configPath;
  std::shared_ptr<tunnelservice::TunnelManager> tm;
  std::atomic<uint32_t> ownIfindex{0};
  std::atomic<uint64_t> connectGen{0};

  ManagerOptions opts_;
  std::shared_ptr<netcfg::NetworkConfigurator> systemCfg_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // index tasks and exit waiters, joined at destruction
};


}  // namespace tavrio::awg
