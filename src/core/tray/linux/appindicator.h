// The system tray over StatusNotifierItem (libayatana-appindicator3). All
// GTK and indicator calls happen on the thread that runs GTK's default main
// context; calls from other threads are handed to it. The icon bytes (ICO)
// are decoded into PNG files in a private runtime folder, since the
// indicator takes icon paths.
//
// Without a StatusNotifierItem host (a desktop with no tray, or one whose
// tray is not running yet) the indicator is not shown, and Shown says so.
//
// The StatusNotifierItem protocol lets the host decide what a primary click
// does (most open the menu, whose first item shows the window); a secondary
// (middle) click shows the window directly.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/tray/indicator.h"

namespace tavrio::tray {

class AppIndicator : public Indicator {
 public:
  explicit AppIndicator(std::string id);
  ~AppIndicator() override;

  void Run(std::function<void()> onReady) override;
  void SetIcon(std::string_view ico) override;
  void SetTooltip(const std::string& text) override;
  void SetMenu(const std::string& showLabel, std::function<void()> onShow, const std::string& quitLabel,
               std::function<void()> onQuit) override;
  void SetActivate(std::function<void()> onActivate) override;
  void Quit() override;
  // True while the icon is up and a StatusNotifierItem host runs (asked of the
  // session bus's watcher; waits up to a second for its answer).
  bool Shown() const override;

  struct state;

 private:
  std::shared_ptr<state> s_;
};

}  // namespace tavrio::tray
