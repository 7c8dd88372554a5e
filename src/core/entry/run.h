// The program's entry routine, shared by every product of the family.
#pragma once

#include <string>
#include <string_view>

#include "base/embedded_fs.h"
#include "core/shell/window_shell.h"

namespace tavrio::core {

// Handles the switches, waits for a predecessor if asked, builds the
// application object and runs `shell` until the user quits. Returns the
// process exit status (1 when the shell fails).
int Run(const std::string& productName, const EmbeddedFS& ui, std::string_view iconConnected,
        std::string_view iconDisconnected, WindowShell& shell);

}  // namespace tavrio::core
