// The AWG tunnel manager: runs the AmneziaWG tunnel inside this process
// through the tunnel runner, behind the common tunnel contract.
#pragma once

#include <memory>
#include <string>

#include "tunnel/manager.h"
#include "tunnelservice/runner_options.h"

namespace tavrio::awg {

struct ManagerOptions {
  tunnelservice::RunnerOptions runner = tunnelservice::DefaultRunnerOptions();
  // Where the configuration copy is kept while the tunnel runs; a private
  // (0700) folder. Empty: "corvane" in the user's runtime folder.
  std::string configDir;
};

// Checks the TUN device node first (a failure is only logged). The manager
// starts "disconnected" with the tunnel name sanitizeTunnelName(productName).
std::shared_ptr<tunnel::Manager> NewWindowsManager(const std::string& productName,
                                                   ManagerOptions opts = ManagerOptions{});

}  // namespace tavrio::awg
