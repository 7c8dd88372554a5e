/*
 * Starts, watches and stops one tunnel runner at a time. Connect clears whatever runs, starts a
 * runner and waits for its running report; only then does it publish the runner in `tm` and start
 * an exit waiter thread. `tm` decides who records a runner's end: a stop moves it out under
 * `runnerMu_`, so the waiter finds a different value and leaves the state alone, otherwise the
 * waiter writes the final state itself. Methods with "Locked" in their name expect `opMu_` to be
 * held.
 */
#include "awg/manager.h"

#include <cstdio>

#include "awg/tunnel_name.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "netcfg/linux/netlink_configurator.h"
#include "tun/links/device_node.h"
#include "tun/links/stale_links.h"

namespace tavrio::awg {

using namespace std::chrono_literals;

namespace {

// The two lines a console user of the tunnel sees; the log gets its own.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed at once because stdout is fully buffered when it goes to a pipe or a file.
  std::fflush(stdout);
}

}  // namespace

std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName, ManagerOptions opts) {
  if (auto st = tun::EnsureDeviceNode(); !st) {
    log::Logf("[awg] wintun.EnsureExtracted failed: {}", st.error().Text());
  }
  return std::make_shared<Manager>(sanitizeTunnelName(productName), std::move(opts));
}

Manager::Manager(std::string name, ManagerOptions opts)
    : tunnelName(std::move(name)), opts_(std::move(opts)) {}

Manager::~Manager() {
  std::lock_guard lk(opMu_);
  stopTunnelLocked();
  joinWaiterLocked();
}

// A configurator given in the options wins. Otherwise the system one is created on first use; a
// failed creation is not repeated, so this can return null and callers must check.
netcfg::NetworkConfigurator* Manager::cfg() {
  if (opts_.runner.net.cfg) return opts_.runner.net.cfg.get();
  std::call_once(cfgOnce_, [this] {
    if (auto c = netcfg::SystemConfigurator()) systemCfg_ = *c;
  });
  return systemCfg_.get();
}

tavrio::Status Manager::Connect(const Context& ctx, const std::string& configText) {
  // Refused before the stop below, so an empty text leaves a running tunnel up.
  if (configText.empty()) return Error("empty awg config");
  std::lock_guard lk(opMu_);
  stopTunnelLocked();
  if (auto* c = cfg()) tun::CleanupStaleLinks(ctx, tunnelName, *c);
  if (!tunnelservice::IsElevated()) return Error("administrator privileges required to start tunnel");
  setState(State::Connecting);
  auto st = startLocked(ctx, configText);
  if (!st) {
    setState(State::Error);
    log::Logf("[awg] tunnel start failed: {}", st.error().Text());
  }
  return st;
}

tavrio::Status Manager::startLocked(const Context& ctx, const std::string& configText) {
  Runner runner = tunnelservice::NewTunnelManager(configText, tunnelName, opts_.runner);
  if (auto st = runner->Start(); !st) return Error::Wrap("failed to start tunnel", st.error());
  if (auto st = waitRunning(ctx, *runner); !st) {
    printLine(fmt::format("tunnel start attempt 1/1 failed: {}", st.error().Text()));
    // Nothing of the attempt stays: the runner undoes its own changes as it
    // ends; a link it could not remove goes here.
    (void)runner->Stop();
    (void)runner->Wait();
    // `ctx` may be the very reason for the failure, so the clean-up uses a context that is not
    // cancelled.
    if (auto* c = cfg()) tun::CleanupStaleLinks(Context::Background(), tunnelName, *c);
    return Error::Wrap("failed to start tunnel", st.error());
  }
  {
    std::lock_guard rl(runnerMu_);
    tm = runner;
  }
  ++connectGen;
  // The lookup may give 0; the tunnel still counts as connected, just without a known index.
  const uint32_t idx = lookupIfindex(tunnelName);
  ownIfindex.store(idx);
  log::Logf("[awg] tunnel connected name={} ifindex={}", tunnelName, idx);
  setState(State::Connected);
  // Started after the state is set: a runner ending right away would otherwise have its final
  // state overwritten by Connected. `waiter_` is free here because the stop in Connect joined the
  // previous thread.
  waiter_ = std::thread([this, runner] { exitWaiter(runner); });
  return OK();
}

tavrio::Status Manager::waitRunning(const Context& ctx, tunnelservice::TunnelManager& runner) {
  const auto deadline = std::chrono::steady_clock::now() + opts_.startTimeout;
  auto changes = runner.Changes();
  while (std::chrono::steady_clock::now() < deadline) {
    // Reports are taken before the checks below, so a queued one is seen even if the runner has
    // since ended. With none queued, an exit or cancellation is noticed after about 50 ms.
    if (auto report = changes->Pop(50ms)) {
      if (report->state == tunnelservice::StateRunning) return OK();
      continue;
    }
    if (!runner.IsRunning()) {
      if (auto st = runner.Wait(); !st) return st.error();
      return Error("tunnel stopped before it was running");
    }
    if (auto err = ctx.Err()) return err;
  }
  return Error(fmt::format(
      "tunnel was not running after {}",
      gofmt::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(opts_.startTimeout))));
}

void Manager::exitWaiter(const Runner& runner) {
  auto st = runner->Wait();
  std::lock_guard rl(runnerMu_);
  if (tm != runner) return;  // a stop took it over and owns what follows
  if (!st) {
    printLine("tunnel exited with error: " + st.error().Text());
    log::Logf("[awg] tunnel exited with error: {}", st.error().Text());
  }
  tm.reset();
  ++connectGen;
  ownIfindex.store(0);
  setState(st ? State::Disconnected : State::Error);
}

void Manager::joinWaiterLocked() {
  if (waiter_.joinable()) waiter_.join();
}

void Manager::stopTunnelLocked() {
  Runner runner;
  {
    std::lock_guard rl(runnerMu_);
    runner = std::move(tm);
    tm.reset();
  }
  // A runner that ended cleanly by itself leaves only its waiter to join. After an error the state
  // is Error, so the link clean-up below still runs.
  if (state_.load() == State::Disconnected && !runner) {
    joinWaiterLocked();
    return;
  }
  if (runner) {
    // Bounded: a runner whose clean-up hangs ends the process through its
    // shut-down watchdog.
    (void)runner->Stop();
    (void)runner->Wait();
  }
  // Joined with `runnerMu_` released, since the waiter needs that lock to finish; it never takes
  // `opMu_`, so holding that one is fine.
  joinWaiterLocked();
  if (auto* c = cfg()) {
    auto bg = Context::Background();
    tun::CleanupStaleLinks(bg, tunnelName, *c);
    // An interface that outlasts the 5 s is only logged; the state still becomes Disconnected.
    if (!tun::WaitForInterfaceGone(bg, tunnelName, 5s, *c)) {
      log::Logf("[awg] adapter {} still present after stop", gofmt::Quote(tunnelName));
    }
  }
  setState(State::Disconnected);
  ++connectGen;
  ownIfindex.store(0);
}

tavrio::Status Manager::Disconnect(const Context&) {
  std::lock_guard lk(opMu_);
  stopTunnelLocked();
  return OK();
}

Result<tunnel::Status> Manager::GetStatus(const Context&) {
  if (const State s = state_.load(); s != State::Connected) return tunnel::StatusText(s);
  Runner runner;
  {
    std::lock_guard rl(runnerMu_);
    // The copy keeps the runner alive for the check below even if a stop moves `tm` out meanwhile.
    runner = tm;
  }
  // The runner ended and its exit waiter has not run yet.
  if (runner && !runner->IsRunning()) return tunnel::Status(tunnel::StatusError);
  return tunnel::Status(tunnel::StatusConnected);
}

Result<bool> Manager::IsConnected(const Context& ctx) {
  auto s = GetStatus(ctx);
  return s.ok() && *s == tunnel::StatusConnected;
}

uint32_t Manager::lookupIfindex(const std::string& name) {
  if (name.empty()) return 0;
  // Five tries with a 100 ms sleep after each miss, so a missing interface costs about half a
  // second under `opMu_`.
  for (int i = 0; i < 5; ++i) {
    if (auto* c = cfg()) {
      auto l = c->LinkByName(name);
      if (l) return l->index;
    }
    std::this_thread::sleep_for(100ms);
  }
  log::Logf("[awg] lookupIfindex: interface {} not found", gofmt::Quote(name));
  return 0;
}

}  // namespace tavrio::awg
