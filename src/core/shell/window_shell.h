// What the program needs of a window shell: a host that shows the embedded
// UI, lets the page call the application object's methods, carries named
// events to the page and offers a few window operations. Implementations:
// the GTK/WebKit window and the headless loopback bridge (src/shell/).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/embedded_fs.h"
#include "base/error.h"

namespace tavrio::core {

// A bound method: JSON arguments in, JSON result or an error text out.
using BoundMethod = std::function<Result<nlohmann::json>(const nlohmann::json& args)>;
using Bindings = std::map<std::string, BoundMethod>;

// Operations available once the shell runs. Thread-safe: callable from any task.
class ShellHandle {
 public:
  virtual ~ShellHandle() = default;
  // The shell's context; cancelled when the application quits.
  virtual Context Ctx() const = 0;
  virtual void EmitEvent(const std::string& name, const nlohmann::json& values) = 0;
  virtual Status SetClipboardText(const std::string& text) = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void SetAlwaysOnTop(bool on) = 0;
  virtual void Quit() = 0;
};

struct ShellOptions {
  std::string title;
  int width = 460;
  int height = 720;
  bool frameless = true;
  bool resizable = false;
  bool hideOnClose = true;
  // Whether a tray shows the program's icon: the way back to a hidden window
  // and the way to end the program. When set and false at the moment the
  // window is closed, closing ends the program instead of hiding the window,
  // which would leave it running with no way to either.
  std::function<bool()> trayShown;
  bool disablePinchZoom = true;
  const EmbeddedFS* assets = nullptr;  // content root "frontend/dist"
  std::string singleInstanceID;
  // A later instance's arguments and working directory.
  std::function<void(const std::vector<std::string>& args, const std::string& cwd)> onSecondInstance;
  Bindings bindings;
  // Called once, on a task of its own, after the window and page exist.
  std::function<void(std::shared_ptr<ShellHandle>)> onStartup;
  std::function<void()> onShutdown;
};

class WindowShell {
 public:
  virtual ~WindowShell() = default;
  // Blocks until the application quits. Fails when the shell cannot run.
  // A second instance hands over and ends the process with status 0.
  [[nodiscard]] virtual Status Run(ShellOptions options) = 0;
};

}  // namespace tavrio::core
