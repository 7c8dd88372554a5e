// The application object: every public method is bound to the UI.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/shell/window_shell.h"

namespace tavrio::core {

class SharedApp {
 public:
  // Never fails.
  static std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName);

  // The start-up sequence; called once by the shell's start-up hook.
  void Startup(std::shared_ptr<ShellHandle> shell);

  // Shows the window and brings it to the front; does nothing before Startup.
  void focusWindow();

  // The methods the page may call, by name.
  Bindings bindings();

  const std::string& ProductName() const { return productName; }

 private:
  explicit SharedApp(std::string productName) : productName(std::move(productName)) {}
  std::shared_ptr<ShellHandle> shell() const;

  const std::string productName;
  mutable std::mutex shellMu;
  std::shared_ptr<ShellHandle> shell_;  // written once by Startup
};

}  // namespace tavrio::core
