// The tray icon: shows whether the tunnel is connected and offers "show the
// window" and "quit". It knows nothing of tunnels or windows; everything it
// needs comes in Deps.
#pragma once

#include <functional>
#include <string>

namespace tavrio::tray {

struct Deps {
  std::string IconConnected;     // ICO bytes; empty leaves the icon unchanged
  std::string IconDisconnected;  // ICO bytes; empty leaves the icon unchanged
  std::string AppTitle;          // first part of the tooltip
  std::string ShowLabel;
  std::string QuitLabel;
  std::function<std::string()> GetStatus;  // tunnel status text; may be empty
  std::function<void()> OnShow;            // may be empty
  std::function<void()> OnQuit;            // may be empty
};

// Start returns at once (the icon appears shortly after); Stop is idempotent
// and may be called from any thread: the first call ends the status polling
// and removes the icon, later calls do nothing.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Start(Deps deps) = 0;
  virtual void Stop() = 0;
  // Whether a system tray shows the icon now, so that a hidden window can be
  // brought back and the program ended from there. Callable from any thread.
  virtual bool Shown() const = 0;
};

}  // namespace tavrio::tray
