// How a tunnel status looks in the tray.
#pragma once

#include <string>

namespace tavrio::tray {

struct Appearance {
  bool connected = false;  // which icon
  std::string tooltip;
  bool operator==(const Appearance&) const = default;
};

// "connected" shows the connected icon and "<title> — Connected"; every
// other text shows the disconnected icon and "<title> — Disconnected".
Appearance AppearanceFor(const std::string& appTitle, const std::string& status);

}  // namespace tavrio::tray
