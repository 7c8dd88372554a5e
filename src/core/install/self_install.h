// Copying the running executable into the install folder.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tavrio::install {

// Progress of a stage ("copy", "finalize"; the updater adds "download",
// "extract", "apply") in percent, 0 to 100.
using Progress = std::function<void(const std::string& stage, double percent)>;

// Copies `exePath` into InstallDir(dataHome, productName) under
// installedExeName(its file name), reporting ("copy", 0), the chunks of
// copyFile, then ("copy", 100). Returns the installed executable's path.
// Errors: "locate exe: %w" (exePath is an error), "XDG_DATA_HOME not set"
// (empty data folder), "mkdir install dir: %w", "copy exe: %w".
[[nodiscard]] Result<std::string> SelfInstall(const Progress& progress, const std::string& productName,
                                              const Result<std::string>& exePath, const std::string& dataHome);

// Copies `source` to `destination` (rwxr-xr-x) through the sibling
// destination + ".new": 64 KiB chunks, ("copy", done / size * 100) after
// each one when the size is above zero, then fsync and a rename over the
// destination. On any failure the sibling is deleted and the destination is
// untouched, so no half-written file ever has the final name.
[[nodiscard]] Status copyFile(const std::string& source, const std::string& destination, const Progress& progress);

}  // namespace tavrio::install
