// The application object with its install places in a test profile, its
// events recorded, and its process ending recorded instead of done.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "platform/processes.h"
#include "test_home.h"

namespace tavrio::core {

// Keeps each event as its name followed directly by its JSON values, for example
// install_error["text"], so tests can match on the start of the string. The other calls do
// nothing.
class recordingShell : public ShellHandle {
 public:
  Context Ctx() const override { return ctx_; }
  void EmitEvent(const std::string& name, const nlohmann::json& values) override {
    std::lock_guard lk(mu_);
    events_.push_back(name + values.dump());
  }
  Status SetClipboardText(const std::string&) override { return OK(); }
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  // Returns a copy taken under the lock, so a test can look through it while an install run is
  // still adding events.
  std::vector<std::string> events() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Replaces the places and facts that the install code asks the application for; the install logic
// itself is the real one from SharedApp.
class installApp : public SharedApp {
 public:
  installApp(const std::string& product, const testing::TestHome& home, std::string exe,
             config::AppConfig cfg = {})
      : SharedApp(product, nullptr, std::make_shared<const config::AppConfig>(std::move(cfg))),
        home_(home),
        exe_(std::move(exe)) {
    shell_.set(recorder);
  }

  // Tests change version and selfInstall after construction, and must do so before they start an
  // install.
  std::string version = "1.0.0.7";
  bool selfInstall = true;
  std::shared_ptr<recordingShell> recorder = std::make_shared<recordingShell>();

  std::string appVersionText() const override { return version; }
  Result<std::string> executablePath() const override { return exe_; }
  std::string dataHome() const override { return home_.dataHome(); }
  std::string desktopDir() const override { return home_.desktop(); }
  std::string tempDir() const override { return home_.tempDir(); }
  bool selfInstallEnabled() const override { return selfInstall; }
  // Only notes the requested delay. Really ending the process would take the test run down with
  // it.
  void endProcessAfter(std::chrono::milliseconds delay) override {
    std::lock_guard lk(mu_);
    endings_.push_back(delay);
  }
  std::vector<std::chrono::milliseconds> endings() {
    std::lock_guard lk(mu_);
    return endings_;
  }
  bool isInstalling() const { return installing; }
  using SharedApp::registerRemovalEntryIfInstalled;

 private:
  // Held by reference, so the test home must be declared before the app and outlive its install
  // run.
  const testing::TestHome& home_;
  std::string exe_;
  std::mutex mu_;
  std::vector<std::chrono::milliseconds> endings_;
};

}  // namespace tavrio::core
