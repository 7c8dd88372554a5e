/*
 * Turns a status text into icon choice and tooltip, matching "connected" exactly, case included.
 */
#include "core/tray/appearance.h"

namespace tavrio::tray {

Appearance AppearanceFor(const std::string& appTitle, const std::string& status) {
  const bool connected = status == "connected";
  return {connected, appTitle + (connected ? " — Connected" : " — Disconnected")};
}

}  // namespace tavrio::tray
