/*
 * Keeps a tray icon in step with a polled status. Start hands the indicator a ready callback,
 * which paints the first appearance, installs the menu and arms the timer; each poll then arms it
 * again. The mutex covers the done flag together with the arming, so once Stop has set the flag no
 * late callback can restart polling.
 */
#include "core/tray/tray_manager.h"

#include "core/tray/appearance.h"

namespace tavrio::tray {

TrayManager::TrayManager(std::unique_ptr<Indicator> indicator, std::chrono::milliseconds pollInterval,
                         Clock& clock)
    : indicator_(std::move(indicator)),
      interval_(pollInterval),
      timers_(clock),
      poller_(timers_, [this] { poll(); }) {}

TrayManager::~TrayManager() { Stop(); }

void TrayManager::Start(Deps deps) {
  deps_ = std::move(deps);
  indicator_->Run([this] { onReady(); });
}

std::string TrayManager::status() const { return deps_.GetStatus ? deps_.GetStatus() : "disconnected"; }

void TrayManager::apply(const std::string& status) {
  const Appearance a = AppearanceFor(deps_.AppTitle, status);
  const std::string& icon = a.connected ? deps_.IconConnected : deps_.IconDisconnected;
  // An empty icon value leaves the current icon in place, while the tooltip still changes.
  if (!icon.empty()) indicator_->SetIcon(icon);
  indicator_->SetTooltip(a.tooltip);
}

void TrayManager::onReady() {
  last_ = status();
  apply(last_);
  auto show = [f = deps_.OnShow] {
    if (f) f();
  };
  auto quit = [f = deps_.OnQuit] {
    if (f) f();
  };
  indicator_->SetMenu(deps_.ShowLabel, show, deps_.QuitLabel, quit);
  indicator_->SetActivate(show);
  std::lock_guard lk(mu_);
  if (!done_) poller_.Mod(std::chrono::nanoseconds(interval_).count());
}

void TrayManager::poll() {
  std::string current = status();
  if (current != last_) {
    apply(current);
    last_ = std::move(current);
  }
  std::lock_guard lk(mu_);
  if (!done_) poller_.Mod(std::chrono::nanoseconds(interval_).count());
}

void TrayManager::Stop() {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
    poller_.Del();
  }
  // Called outside the lock, so a ready callback or poll waiting for mu_ can finish while the
  // indicator quits.
  indicator_->Quit();
}

}  // namespace tavrio::tray
