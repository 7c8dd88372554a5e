// Where the program installs itself: the product folder in the user's data
// folder ($XDG_DATA_HOME/<product>), which also holds the user's data files.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::install {

// dataHome + "/" + productName.
std::string InstallDir(const std::string& dataHome, const std::string& productName);

// The installed executable's file name for a running one: a name whose
// lower-cased form ends in "-dev" loses a trailing "-dev" when it is exactly
// that (so "tavrio-dev" installs as "tavrio", "tavrio-DEV" stays as it is).
std::string installedExeName(const std::string& runningName);

// True when the running executable's folder is the install folder (both
// resolved through symbolic links). False when the executable's path is
// unknown or the data folder is empty.
bool IsInstalledInAppData(const Result<std::string>& exePath, const std::string& dataHome,
                          const std::string& productName);

// The file name part of a path.
std::string baseName(const std::string& path);
// The folder part of a path ("." for a bare name).
std::string dirName(const std::string& path);

}  // namespace tavrio::install
