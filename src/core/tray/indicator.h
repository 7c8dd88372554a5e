// What the tray needs of a system-tray facility.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavrio::tray {

class Indicator {
 public:
  virtual ~Indicator() = default;
  // Creates the icon and then calls `onReady` on the tray's own thread.
  // Returns at once.
  virtual void Run(std::function<void()> onReady) = 0;
  // Icon (ICO bytes) and tooltip; callable from any thread. Changes the
  // facility cannot make are ignored.
  virtual void SetIcon(std::string_view ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // The menu: show item, separator, quit item. On the tray thread.
  virtual void SetMenu(const std::string& showLabel, std::function<void()> onShow, const std::string& quitLabel,
                       std::function<void()> onQuit) = 0;
  // What a primary click on the icon does. On the tray thread.
  virtual void SetActivate(std::function<void()> onActivate) = 0;
  // Removes the icon; callable from any thread, once.
  virtual void Quit() = 0;
  // Whether a system tray shows the icon now; callable from any thread.
  virtual bool Shown() const = 0;
};

}  // namespace tavrio::tray
