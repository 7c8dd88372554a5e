// The tray's logic over any Indicator: the first appearance when the icon is
// ready, the menu, and a status poller that re-applies the appearance only
// when the status text changes. The poller runs every `pollInterval` of the
// given Clock on a timer thread of the manager's own, so a slow status query
// delays only the poller.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/timer.h"
#include "core/tray/indicator.h"
#include "core/tray/manager.h"

namespace tavrio::tray {

class TrayManager : public Manager {
 public:
  explicit TrayManager(std::unique_ptr<Indicator> indicator,
                       std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1500),
                       Clock& clock = SystemClock());
  // Stops and waits for a running poll to end.
  ~TrayManager() override;

  void Start(Deps deps) override;
  void Stop() override;
  bool Shown() const override { return indicator_->Shown(); }

  // Blocks until no poll is due at the clock's reading and none runs: with a
  // ManualClock, the point where an Advance has had all its effect.
  void WaitIdle() { timers_.WaitIdle(); }

 private:
  std::string status() const;
  void apply(const std::string& status);
  void onReady();
  void poll();

  std::unique_ptr<Indicator> indicator_;
  const std::chrono::milliseconds interval_;
  Deps deps_;
  std::mutex mu_;
  bool done_ = false;  // the "done" signal; set once by Stop
  std::string last_;   // the status applied last; the poller's alone
  TimerService timers_;
  Timer poller_;  // destroyed before timers_, waiting for a running poll
};

}  // namespace tavrio::tray
