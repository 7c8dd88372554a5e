// The program's entry in the user's list of installed programs: the desktop
// entry $XDG_DATA_HOME/applications/<product>.desktop, which launches the
// installed executable and carries the removal facts as X- keys
// (X-DisplayName, X-DisplayVersion, X-Publisher, X-InstallLocation,
// X-DisplayIcon, X-UninstallString, X-QuietUninstallString, X-NoModify,
// X-NoRepair, X-InstallDate, X-EstimatedSize).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::install {

// dataHome + "/applications/" + productName + ".desktop".
std::string RemovalEntryPath(const std::string& dataHome, const std::string& productName);

// Writes (atomically, 0644) the entry for `exePath` installed in
// `installDir`. X-DisplayVersion only when `version` is not empty;
// X-InstallDate (YYYYMMDD, local time) kept from an existing entry unless it
// is missing or empty there; X-EstimatedSize only when dirSizeKB succeeds.
// Errors: "productName, installDir, exePath are required", or the folder or
// file write failure.
[[nodiscard]] Status RegisterUninstall(const std::string& dataHome, const std::string& productName,
                                       const std::string& version, const std::string& installDir,
                                       const std::string& exePath);

// Deletes the entry; a missing one counts as success.
[[nodiscard]] Status UnregisterUninstall(const std::string& dataHome, const std::string& productName);

// Total size in KiB (rounded down) of every non-folder entry under `dir`;
// entries whose size cannot be read are skipped; a walk failure is returned.
// Saturates at 0xFFFFFFFF.
[[nodiscard]] Result<uint32_t> dirSizeKB(const std::string& dir);

}  // namespace tavrio::install
