// The program's entry routine, shared by every product of the family.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/embedded_fs.h"
#include "core/shell/window_shell.h"
#include "core/tray/manager.h"

namespace tavrio::core {

// Builds the tray for this run; an empty factory means no tray.
using TrayFactory = std::function<std::unique_ptr<tray::Manager>()>;

// Handles the switches, waits for a predecessor if asked, builds the
// application object and runs `shell` until the user quits. The start-up
// hook runs Startup and then starts the tray; the shut-down hook stops the
// tray (a running tunnel is left as it is). Returns the process exit status
// (1 when the shell fails).
int Run(const std::string& productName, const EmbeddedFS& ui, std::string_view iconConnected,
        std::string_view iconDisconnected, WindowShell& shell, const TrayFactory& newTray = {});

}  // namespace tavrio::core
