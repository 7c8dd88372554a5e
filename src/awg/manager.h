// The AWG tunnel manager: runs the AmneziaWG tunnel inside this process
// through the tunnel runner, behind the common tunnel contract.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "netcfg/network_configurator.h"
#include "tunnel/manager.h"
#include "tunnelservice/runner_options.h"
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::awg {

struct ManagerOptions {
  tunnelservice::RunnerOptions runner = tunnelservice::DefaultRunnerOptions();
  // How long Connect waits for the runner to report that it is running
  // (endpoint lookups and interface creation happen in that time).
  std::chrono::milliseconds startTimeout{60000};
};

// Checks the TUN device node first (a failure is only logged). The manager
// starts "disconnected" with the tunnel name sanitizeTunnelName(productName).
std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName,
                                            ManagerOptions opts = ManagerOptions{});

// The AWG manager's state machine:
//
//   disconnected --Connect--> connecting --runner reports running--> connected
//   connecting --runner ends, start times out, or is cancelled--> error
//   connected --runner ends with an error--> error     (exit waiter)
//   connected --runner ends cleanly--> disconnected    (exit waiter)
//   any --Disconnect, or the stop at the start of Connect--> disconnected
//
// Connect returns only when the runner reported running (the interface, its
// addresses, routes and DNS are in place) or has failed; a failure is
// returned, logged with "[awg]" and leaves the status "error" with nothing of
// the attempt left behind. The configuration text (it holds the private key)
// goes to the runner in memory and is never written to a file.
//
// Locks: `opMu_` serialises Connect and Disconnect for their whole run;
// every wait under it has a deadline (the start timeout, or the runner's own
// shut-down watchdog while stopping). GetStatus, IsConnected and
// TunnelInterfaceIndex never wait for it: the state and the interface index
// are atomics, and the current runner sits behind `runnerMu_`, which is held
// only to copy or swap the pointer.
//
// Threads: each successful Connect starts one exit waiter; it is joined by
// the next stop (Disconnect, Connect, destruction), never detached.
class Manager final : public tunnel::Manager {
 public:
  Manager(std::string tunnelName, ManagerOptions opts);
  // Stops a running tunnel and joins the exit waiter.
  ~Manager() override;

  tavrio::Status Connect(const Context& ctx, const std::string& configText) override;
  tavrio::Status Disconnect(const Context& ctx) override;
  Result<tunnel::Status> GetStatus(const Context& ctx) override;
  Result<bool> IsConnected(const Context& ctx) override;
  uint32_t TunnelInterfaceIndex() override { return ownIfindex.load(); }

  const std::string& TunnelName() const { return tunnelName; }

 private:
  using State = tunnel::State;
  using Runner = std::shared_ptr<tunnelservice::TunnelManager>;

  [[nodiscard]] tavrio::Status startLocked(const Context& ctx, const std::string& configText);
  // Waits for the runner's "running" report; the runner's exit error, or a
  // time-out or cancellation error.
  [[nodiscard]] tavrio::Status waitRunning(const Context& ctx, tunnelservice::TunnelManager& runner);
  void stopTunnelLocked();
  void joinWaiterLocked();
  void exitWaiter(const Runner& runner);
  uint32_t lookupIfindex(const std::string& name);
  netcfg::NetworkConfigurator* cfg();
  void setState(State s) { state_.store(s); }

  const std::string tunnelName;
  const ManagerOptions opts_;

  std::mutex opMu_;  // held for the whole of Connect and Disconnect
  std::atomic<State> state_{State::Disconnected};
  std::atomic<uint32_t> ownIfindex{0};
  std::atomic<uint64_t> connectGen{0};

  std::mutex runnerMu_;  // guards tm only; never held across a wait
  Runner tm;

  std::thread waiter_;  // the exit waiter of the current runner; guarded by opMu_
  std::once_flag cfgOnce_;
  std::shared_ptr<netcfg::NetworkConfigurator> systemCfg_;
};

}  // namespace tavrio::awg
