// A started product's own home and XDG folders under one root, so that it
// reads and writes nothing of the machine's user.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tavrio::testing {

// HOME and the XDG variables pointing at root/home, run, data, config,
// state and cache (the caller creates those folders).
inline std::vector<std::string> PrivateHomeEnv(const std::filesystem::path& root) {
  return {"HOME=" + (root / "home").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "XDG_DATA_HOME=" + (root / "data").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_STATE_HOME=" + (root / "state").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string()};
}

}  // namespace tavrio::testing
