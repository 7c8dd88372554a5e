// The AWG manager's state machine: "disconnected" -> "connecting" ->
// "connected" (or "error"), back to "disconnected" on Disconnect or when the
// exit waiter sees the runner end. Connect and Disconnect hold `mu` for their
// whole run; GetStatus/IsConnected take it shared; TunnelInterfaceIndex
// never blocks.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "awg/manager.h"
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::awg {

class windowsManager final : public tunnel::Manager, public std::enable_shared_from_this<windowsManager> {
 public:
  windowsManager(std::string tunnelName, ManagerOptions opts);
  ~windowsManager() override;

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
