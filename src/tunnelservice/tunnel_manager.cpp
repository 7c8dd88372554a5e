/*
 * Owns the thread that runs one tunnel and passes requests and results between it and the callers.
 * Requests go in through a queue of ten, status reports come out through another, and a single
 * slot holds the exit error until Stop, Wait or TakeExitError takes it. Three mutexes guard
 * separate things: the running state, the completion flag and that slot.
 */
#include "tunnelservice/tunnel_manager.h"

#include "netcfg/elevation.h"
#include "tunnelservice/service_error.h"
#include "tunnelservice/tunnel_service.h"

namespace tavrio::tunnelservice {

bool IsElevated() { return netcfg::HasNetAdmin(); }

TunnelManager::TunnelManager(std::string confString, std::string tunnelName, RunnerOptions opts)
    : tunnelName_(std::move(tunnelName)), confString_(std::move(confString)), opts_(std::move(opts)) {}

std::unique_ptr<TunnelManager> NewTunnelManager(const std::string& confString, const std::string& tunnelName,
                                                RunnerOptions opts) {
  return std::make_unique<TunnelManager>(confString, tunnelName, std::move(opts));
}

TunnelManager::~TunnelManager() {
  if (task_.joinable()) {
    // Closing the queue ends the service loop without needing room for a stop request. The join
    // then waits for the whole clean-up, because the thread uses this object until its last step.
    if (requests_) requests_->CloseQueue();  // a runner never outlives its owner
    task_.join();
  }
}

Status TunnelManager::Start() {
  std::lock_guard lk(mu_);
  // The started flag is never cleared, so a second Start fails even after the run has ended. A
  // refusal for missing privileges comes before it is set and can be retried.
  if (running_ || started_) return Error("tunnel is already running");
  if (!IsElevated()) return Error("administrator privileges required");
  service_ = std::make_shared<tunnelServiceImpl>(confString_, tunnelName_, opts_);
  requests_ = std::make_shared<BoundedQueue<ChangeRequest>>(10);
  changes_ = std::make_shared<BoundedQueue<ServiceStatus>>(10);
  running_ = true;
  started_ = true;
  {
    std::lock_guard wg(wgMu_);
    // Cleared before the thread exists, so a Wait right after Start cannot return early.
    done_ = false;
  }
  task_ = std::thread([this, svc = service_, req = requests_, ch = changes_] {
    ExitResult r = svc->Execute(*req, *ch);
    if (r.exitCode != 0) {
      std::lock_guard lk(errMu_);
      if (!errChan_) {  // an offer, dropped when the queue is full
        Error e = r.err ? r.err : Error(services::ErrorText(r.exitCode));
        errChan_ = Error::WithPayload(e.Text(), services::ServiceCode{r.exitCode, r.serviceSpecific});
        errCv_.notify_all();
      }
    }
    {
      // The error is queued before the running state and the completion flag change, so a Wait
      // woken by completion finds it.
      std::lock_guard lk(mu_);
      running_ = false;
    }
    std::lock_guard wg(wgMu_);
    done_ = true;
    wgCv_.notify_all();
  });
  return OK();
}

Status TunnelManager::Stop() {
  std::shared_ptr<BoundedQueue<ChangeRequest>> req;
  {
    std::lock_guard lk(mu_);
    if (!running_) return OK();
    req = requests_;
  }
  // Pushed without holding the state mutex, which the ending task needs to clear the running flag.
  if (!req->Push({ControlStop, StateRunning}, std::chrono::seconds(2))) return Error("tunnel stop request timed out");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::unique_lock wg(wgMu_);
      // Short waits let the loop also notice an exit error before the task is done. After two
      // seconds Stop gives up, but the task goes on shutting down.
      if (wgCv_.wait_for(wg, std::chrono::milliseconds(20), [&] { return done_; })) return OK();
    }
    if (auto e = TakeExitError()) return *e;
  }
  return Error("tunnel stop timed out");
}

bool TunnelManager::IsRunning() {
  std::lock_guard lk(mu_);
  return running_;
}

Status TunnelManager::Wait() {
  {
    std::unique_lock wg(wgMu_);
    wgCv_.wait(wg, [&] { return done_; });
  }
  if (auto e = TakeExitError()) return *e;
  return OK();
}

std::optional<Error> TunnelManager::TakeExitError() {
  std::lock_guard lk(errMu_);
  auto e = std::move(errChan_);
  // Moving from an optional leaves it engaged, so the slot must be reset to count as free.
  errChan_.reset();
  return e;
}

std::shared_ptr<BoundedQueue<ServiceStatus>> TunnelManager::Changes() {
  // Null until Start has made the queue.
  std::lock_guard lk(mu_);
  return changes_;
}

}  // namespace tavrio::tunnelservice
