// Downloading and unpacking an offered update into a private staging folder.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/install/self_install.h"

namespace tavrio::updater {

struct PreparedUpdate {
  std::string LocalVersion;
  std::string RemoteVersion;
  std::string DownloadURL;
  std::string StagingDir;  // the unpacked payload: <staging folder>/payload
  std::string AppName;     // product key
};

struct PrepareRequest {
  std::string remoteVersion;
  std::string url;
  std::string localVersion;  // as compared
  std::string productName;
  // Lower-case hexadecimal SHA-256 the archive must have; empty: not checked.
  std::string sha256;
  std::string tempDir;  // where the staging folder is made
};

// Nothing (and no error) when either text is blank after trimming or the
// remote version is not newer. Otherwise, within 120 s of `ctx`: a new
// staging folder "awg-update-XXXXXX" (0700) in tempDir, the archive
// downloaded to "update.zip" in it, its SHA-256 checked when one is given,
// and unpacked into "payload". Errors: "failed to create staging dir: %w",
// "failed to download update: %w", "failed to verify update: %w",
// "failed to create payload dir: %w", "failed to unzip update: %w"; on each
// of them the staging folder is deleted.
[[nodiscard]] Result<std::optional<PreparedUpdate>> Prepare(const Context& ctx, const PrepareRequest& req,
                                                            const install::Progress& progress);

// Lower-case hexadecimal SHA-256 of a file's content.
[[nodiscard]] Result<std::string> fileSHA256(const std::string& path);

}  // namespace tavrio::updater
