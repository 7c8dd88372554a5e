// Where the program keeps its files. The folders follow the XDG base
// directory rules.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::platform {

// Per-user data ($XDG_DATA_HOME, default ~/.local/share).
std::string DataHome();
// Per-user state ($XDG_STATE_HOME, default ~/.local/state).
std::string StateHome();
// Per-user configuration ($XDG_CONFIG_HOME, default ~/.config).
std::string ConfigHome();
// Runtime files ($XDG_RUNTIME_DIR, else the temporary folder).
std::string RuntimeDir();
// This user's private folder for locks and sockets that other local users
// must not reach: $XDG_RUNTIME_DIR when it holds an absolute path (the
// session manager makes it private), else "<temporary folder>/runtime-UID",
// created 0700 when missing. The fallback is refused unless lstat shows a
// real directory (not a link) owned by this user with no access for group or
// others, since another user may have made it first.
[[nodiscard]] Result<std::string> PrivateRuntimeDir();
// The temporary folder ($TMPDIR, default /tmp).
std::string TempDir();
// The user's desktop folder (XDG_DESKTOP_DIR from user-dirs.dirs, default ~/Desktop).
std::string DesktopDir();
// The user's home folder ($HOME, else the password database).
std::string HomeDir();
// Absolute path of the running executable.
Result<std::string> ExecutablePath();

}  // namespace tavrio::platform
