#include "core/tray/tray_manager.h"

#include "core/tray/appearance.h"

namespace tavrio::tray {

TrayManager::TrayManager(std::unique_ptr<Indicator> indicator, std::chrono::milliseconds pollInterval)
    : indicator_(std::move(indicator)), interval_(pollInterval) {}

TrayManager::~TrayManager() {
  Stop();
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(poller_);
  }
  if (t.joinable()) t.join();
}

void TrayManager::Start(Deps deps) {
  deps_ = std::move(deps);
  indicator_->Run([this] { onReady(); });
}

std::string TrayManager::status() const { return deps_.GetStatus ? deps_.GetStatus() : "disconnected"; }

void TrayManager::apply(const std::string& status) {
  const Appearance a = AppearanceFor(deps_.AppTitle, status);
  const std::string& icon = a.connected ? deps_.IconConnected : deps_.IconDisconnected;
  if (!icon.empty()) indicator_->SetIcon(icon);
  indicator_->SetTooltip(a.tooltip);
}

void TrayManager::onReady() {
  apply(status());
  auto show = [f = deps_.OnShow] {
    if (f) f();
  };
  auto quit = [f = deps_.OnQuit] {
    if (f) f();
  };
  indicator_->SetMenu(deps_.ShowLabel, show, deps_.QuitLabel, quit);
  indicator_->SetActivate(show);
  std::lock_guard lk(mu_);
  if (!done_) poller_ = std::thread([this] { poll(); });
}

void TrayManager::poll() {
  std::string last = status();
  std::unique_lock lk(mu_);
  while (!cv_.wait_for(lk, interval_, [this] { return done_; })) {
    lk.unlock();
    // A slow status query delays only this loop.
    std::string current = status();
    if (current != last) {
      apply(current);
      last = std::move(current);
    }
    lk.lock();
  }
}

void TrayManager::Stop() {
  {
    std::lock_guard lk(mu_);
    if (done_) return;
    done_ = true;
  }
  cv_.notify_all();
  indicator_->Quit();
}

}  // namespace tavrio::tray
