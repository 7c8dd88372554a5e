// Picks the tray for this session.
#pragma once

#include <memory>
#include <string>

#include "core/tray/manager.h"

namespace tavrio::tray {

// True when a D-Bus session bus is configured and answers; the system tray
// (StatusNotifierItem) lives there.
bool SessionBusAvailable();

// The desktop tray when a session bus is available, else a tray that does
// nothing. `id` names the icon on the bus (the product key). The desktop tray works on the thread that runs GTK's default main
// loop (the window shell's), so it is meant for the windowed shell.
std::unique_ptr<Manager> NewManager(const std::string& id);

}  // namespace tavrio::tray
