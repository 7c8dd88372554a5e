// The desktop shortcut: <desktop folder>/<product>.desktop, a launcher of
// the installed executable in the install folder, marked executable (file
// managers only start trusted, executable launchers).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::install {

std::string ShortcutPath(const std::string& desktopDir, const std::string& productName);
// The launcher's text for `exePath` (working folder: its folder).
std::string ShortcutContent(const std::string& productName, const std::string& exePath);

// Writes the launcher atomically (0755). Fails when the desktop folder does
// not exist ("desktop folder %s does not exist"): it is the user's to make.
[[nodiscard]] Status CreateDesktopShortcut(const std::string& desktopDir, const std::string& productName,
                                           const std::string& exePath);
// Deletes the launcher; the error carries the errno (ENOENT when missing).
[[nodiscard]] Status RemoveDesktopShortcut(const std::string& desktopDir, const std::string& productName);

}  // namespace tavrio::install
