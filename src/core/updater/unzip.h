// Unpacking an update archive (ZIP, through libzip).
#pragma once

#include <string>

#include "base/error.h"
#include "core/install/self_install.h"

namespace tavrio::updater {

// Extracts every entry of `archive` into `dir` in archive order, reporting
// ("extract", 0), ("extract", done / count * 100) after each entry and
// ("extract", 100). The first failing entry stops it with its error.
[[nodiscard]] Status unzip(const std::string& archive, const std::string& dir, const install::Progress& progress);

// One entry: its name joined to `dir` and cleaned must stay inside `dir`
// ("illegal file path: %s" with the joined path otherwise); symbolic links
// are refused ("symbolic link in update archive: %s"); folders are made
// rwxr-xr-x; files get the entry's Unix permissions without set-id bits and
// group or other write (rw-r--r-- when the archive has none), their parent
// folders made as needed.
struct zipEntry;
[[nodiscard]] Status extractFile(const zipEntry& entry, const std::string& dir);

}  // namespace tavrio::updater
