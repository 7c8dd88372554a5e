// Downloading an update archive.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/install/self_install.h"

namespace tavrio::updater {

using install::Progress;

// GETs `url` over HTTPS only (certificate verified; any other scheme,
// redirects included, is refused before anything is sent) through the
// process-wide default transport, into `destination` (created 0600 or
// truncated). Reports ("download", 0); with a stated length above zero
// ("download", bytes / length * 100) after every 64 KiB written; then
// ("download", 100). A status other than 200 fails with "download failed
// with status %d" and writes nothing.
[[nodiscard]] Status downloadFile(const Context& ctx, const std::string& url, const std::string& destination,
                                  const Progress& progress);

}  // namespace tavrio::updater
