// Handing a prepared update to a detached POSIX sh script that replaces the
// installed program once the running copy has exited.
#pragma once

#include <string>

#include "base/error.h"
#include "core/updater/prepare.h"

namespace tavrio::updater {

struct ReplacementPlaces {
  Result<std::string> exePath;  // the running executable
  std::string installDir;       // where the update goes
  std::string desktopDir;       // for the shortcut; skipped when it does not exist
};

// Finds the payload's executable (findExe with the running executable's
// name), writes "apply-update.sh" and the new shortcut into the staging
// folder and starts the script detached. The script waits until no process
// of this user runs the running or the new executable's name, puts the new
// executable in under a temporary name and renames it into place (on a
// failure the old program is started again and nothing else changes),
// copies the rest of the payload, deletes other executables directly in the
// install folder that the payload did not bring, recreates the shortcut,
// starts the new executable and removes the staging folder and itself.
// Errors: "prepared update is empty", "cannot locate executable: %w",
// findExe's, "failed to write update script: %w",
// "failed to start update script: %w".
[[nodiscard]] Status LaunchReplacement(const PreparedUpdate* update, const ReplacementPlaces& places);

struct foundExe {
  std::string dir;
  std::string name;
};
// chooseExeName in `dir`, else in each direct subfolder in name order.
// "no executable found in update payload" when none has one.
[[nodiscard]] Result<foundExe> findExe(const std::string& dir, const std::string& name);
// A regular file named `name`; else its installed name (the "-dev" rule);
// else the first regular file in name order with an execute permission bit.
[[nodiscard]] Result<std::string> chooseExeName(const std::string& dir, const std::string& name);

// The script's text; every value reaches it as a positional parameter.
std::string updateScript();

}  // namespace tavrio::updater
