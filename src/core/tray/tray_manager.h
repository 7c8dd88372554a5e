// The tray's logic over any Indicator: the first appearance when the icon is
// ready, the menu, and a status poller that re-applies the appearance only
// when the status text changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/tray/indicator.h"
#include "core/tray/manager.h"

namespace tavrio::tray {

class TrayManager : public Manager {
 public:
  explicit TrayManager(std::unique_ptr<Indicator> indicator,
                       std::chrono::milliseconds pollInterval = std::chrono::milliseconds(1500));
  // Waits for the poller to end.
  ~TrayManager() override;

  void Start(Deps deps) override;
  void Stop() override;

 private:
  std::string status() const;
  void apply(const std::string& status);
  void onReady();
  void poll();

  std::unique_ptr<Indicator> indicator_;
  const std::chrono::milliseconds interval_;
  Deps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // the "done" signal; set once by Stop
  std::thread poller_;
};

}  // namespace tavrio::tray
