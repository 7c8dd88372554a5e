/*
 * Derives the install folder and the installed file name from the data folder, the product key and
 * the running name, and tells whether the program already runs from there.
 */
#include "core/install/install_paths.h"

#include <filesystem>
#include <system_error>

namespace tavrio::install {

namespace fs = std::filesystem;

std::string InstallDir(const std::string& dataHome, const std::string& productName) {
  return (fs::path(dataHome) / productName).string();
}

std::string installedExeName(const std::string& runningName) {
  std::string lower = runningName;
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string suffix = "-dev";
  if (lower.size() < suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return runningName;
  }
  if (runningName.compare(runningName.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return runningName.substr(0, runningName.size() - suffix.size());
  }
  return runningName;
}

bool IsInstalledInAppData(const Result<std::string>& exePath, const std::string& dataHome,
                          const std::string& productName) {
  if (!exePath || exePath->empty() || dataHome.empty()) return false;
  std::error_code ec;
  // weakly_canonical resolves the part of a path that exists and accepts a missing tail, so an
  // install folder not yet created compares as different instead of raising an error. A real error
  // on either path counts as not installed.
  const fs::path running = fs::weakly_canonical(fs::path(*exePath).parent_path(), ec);
  if (ec) return false;
  const fs::path dir = fs::weakly_canonical(fs::path(InstallDir(dataHome, productName)), ec);
  if (ec) return false;
  return running == dir;
}

std::string baseName(const std::string& path) { return fs::path(path).filename().string(); }

std::string dirName(const std::string& path) {
  auto p = fs::path(path).parent_path();
  return p.empty() ? "." : p.string();
}

}  // namespace tavrio::install
