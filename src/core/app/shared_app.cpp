#include "core/app/shared_app.h"

#include "core/logger/logger.h"
#include "core/system/hwid.h"

namespace tavrio::core {

std::shared_ptr<SharedApp> SharedApp::NewSharedApp(const std::string& productName) {
  return std::shared_ptr<SharedApp>(new SharedApp(productName));
}

std::shared_ptr<ShellHandle> SharedApp::shell() const {
  std::lock_guard lk(shellMu);
  return shell_;
}

void SharedApp::Startup(std::shared_ptr<ShellHandle> handle) {
  {
    std::lock_guard lk(shellMu);
    shell_ = std::move(handle);
  }
  (void)logger::Init();
  (void)system::GenerateHWID(productName);
}

void SharedApp::focusWindow() {
  auto s = shell();
  if (!s) return;
  s->Unminimise();
  s->Show();
  s->SetAlwaysOnTop(true);
  s->SetAlwaysOnTop(false);
}

Bindings SharedApp::bindings() { return {}; }

}  // namespace tavrio::core
