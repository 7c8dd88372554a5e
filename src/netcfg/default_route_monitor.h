// Keeps the tunnel's UDP sockets of one family pinned to the interface of
// the best physical default route (see BestDefaultRoute), following it when
// routes or links change.
//
// Start binds once at once (its failure fails Start), then subscribes to the
// notifier. Each relevant change (a default route of the family appearing or
// going, any link change, lost notifications) re-arms a 150 ms timer; when it
// fires the choice is made again. A burst of changes that goes on for more
// than 2 s is cut short: the choice is made at once. The binder is called only
// when the chosen interface differs from the last one bound, logging
//   "Binding v4 socket to interface %d (blackhole=%v)"
// (v6 likewise). blackhole = (no interface found) && the flag given to Start.
// Errors of the later runs are ignored.
//
// Time is read from the Clock given to Start; the debounce timer runs on a
// TimerService of the monitor's own.
//
// Destroying the monitor unsubscribes and waits for a running choice; the
// binder is not called afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/timer.h"
#include "netcfg/change_notifier.h"
#include "netcfg/network_configurator.h"
#include "netcfg/socket_binder.h"

namespace tavrio::netcfg {

class DefaultRouteMonitor {
 public:
  static constexpr auto kDebounce = std::chrono::milliseconds(150);
  static constexpr auto kMaxBurst = std::chrono::seconds(2);

  [[nodiscard]] static Result<std::unique_ptr<DefaultRouteMonitor>> Start(
      int family, uint32_t tunnelIfindex, bool blackhole, std::shared_ptr<NetworkConfigurator> cfg,
      const std::shared_ptr<ChangeNotifier>& notifier, std::shared_ptr<SocketBinder> binder,
      Clock& clock = SystemClock());
  ~DefaultRouteMonitor();
  DefaultRouteMonitor(const DefaultRouteMonitor&) = delete;
  DefaultRouteMonitor& operator=(const DefaultRouteMonitor&) = delete;

  // The interface index bound last (0 when none was found).
  uint32_t BoundIndex() const;

  // Blocks until no debounce timer is due at the clock's reading and no
  // choice runs: with a ManualClock, the point where an Advance has had all
  // its effect.
  void WaitIdle() { timers_.WaitIdle(); }

 private:
  DefaultRouteMonitor(int family, uint32_t tunnelIfindex, bool blackhole,
                      std::shared_ptr<NetworkConfigurator> cfg, std::shared_ptr<SocketBinder> binder,
                      Clock& clock);
  Status bindSocketRoute();
  void onChange(const ChangeEvent& ev);
  void onTimer();

  const int family_;
  const uint32_t tunnelIfindex_;
  const bool blackholeFlag_;
  std::shared_ptr<NetworkConfigurator> cfg_;
  std::shared_ptr<SocketBinder> binder_;

  mutable std::mutex bindMu_;  // serialises choices; guards lastIndex_
  uint32_t lastIndex_ = 0xFFFFFFFF;

  std::mutex mu_;                      // guards burstStart_
  std::optional<int64_t> burstStart_;  // clock reading of the burst's first change
  TimerService timers_;
  Timer debounce_;  // destroyed before timers_, waiting for a running choice
  Subscription sub_;
};

}  // namespace tavrio::netcfg
