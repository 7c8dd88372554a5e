// The service routine of a tunnel runner: start-up steps, the wait for a stop
// request, the device closing or a watcher error, and the clean-up that runs
// on every way out.
#pragma once

#include <memory>
#include <string>

#include "tunnelservice/runner_options.h"
#include "tunnelservice/tunnel_manager.h"

namespace tavrio::tunnelservice {

struct ExitResult {
  bool serviceSpecific = false;
  uint32_t exitCode = 0;
  Error err;  // the combined error, empty on a clean stop
};

class tunnelServiceImpl {
 public:
  tunnelServiceImpl(std::string confString, std::string tunnelName, RunnerOptions opts)
      : confString_(std::move(confString)), tunnelName_(std::move(tunnelName)), opts_(std::move(opts)) {}

  ExitResult Execute(BoundedQueue<ChangeRequest>& requests, BoundedQueue<ServiceStatus>& changes);

 private:
  std::string confString_;
  std::string tunnelName_;
  RunnerOptions opts_;
};

}  // namespace tavrio::tunnelservice
