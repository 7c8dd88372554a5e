/*
 * Writes, deletes and measures what belongs to the product's removal entry. RegisterUninstall
 * reads the old entry, assembles the new text with the escaping helpers and replaces the file in
 * one atomic write, with dirSizeKB supplying the size key. Registration and removal both take the
 * location from RemovalEntryPath, so they act on the same file.
 */
#include "core/install/removal_entry.h"

#include <fmt/chrono.h>

#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/sys_error.h"
#include "core/install/desktop_entry.h"
#include "platform/atomic_file.h"
#include "platform/files.h"

namespace tavrio::install {

namespace fs = std::filesystem;

std::string RemovalEntryPath(const std::string& dataHome, const std::string& productName) {
  return dataHome + "/applications/" + productName + ".desktop";
}

Status RegisterUninstall(const std::string& dataHome, const std::string& productName,
                         const std::string& version, const std::string& installDir,
                         const std::string& exePath) {
  if (productName.empty() || installDir.empty() || exePath.empty()) {
    return Error("productName, installDir, exePath are required");
  }
  const std::string path = RemovalEntryPath(dataHome, productName);
  if (auto st = platform::MakeDirs(dataHome + "/applications", 0755); !st) return st;
  std::string installDate;
  // Has to happen before the write at the end replaces the file; this is how registering again
  // keeps the first install date.
  if (auto old = platform::ReadFile(path)) installDate = ReadValue(*old, "X-InstallDate");
  if (installDate.empty()) installDate = fmt::format("{:%Y%m%d}", fmt::localtime(std::time(nullptr)));

  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + EscapeValue(productName) + "\n";
  text += "Exec=" + ExecValue({exePath}) + "\n";
  text += "Path=" + EscapeValue(installDir) + "\n";
  text += "Terminal=false\nCategories=Network;\n";
  text += "X-DisplayName=" + EscapeValue(productName) + "\n";
  if (!version.empty()) text += "X-DisplayVersion=" + EscapeValue(version) + "\n";
  text += "X-Publisher=" + EscapeValue(productName) + "\n";
  text += "X-InstallLocation=" + EscapeValue(installDir) + "\n";
  text += "X-DisplayIcon=" + EscapeValue(exePath + ",0") + "\n";
  text += "X-UninstallString=" + ExecValue({exePath, "--uninstall"}) + "\n";
  text += "X-QuietUninstallString=" + ExecValue({exePath, "--uninstall", "--silent"}) + "\n";
  text += "X-NoModify=1\nX-NoRepair=1\n";
  text += "X-InstallDate=" + EscapeValue(installDate) + "\n";
  if (auto size = dirSizeKB(installDir)) text += "X-EstimatedSize=" + std::to_string(*size) + "\n";
  return platform::WriteFileAtomic(path, text, 0644);
}

Status UnregisterUninstall(const std::string& dataHome, const std::string& productName) {
  const std::string path = RemovalEntryPath(dataHome, productName);
  std::error_code ec;
  // fs::remove does not set ec when the file is missing, it only returns false, so just the real
  // failures reach the check below.
  fs::remove(path, ec);
  if (ec) return SysError("remove " + path, ec.value());
  return OK();
}

Result<uint32_t> dirSizeKB(const std::string& dir) {
  std::error_code ec;
  uint64_t total = 0;
  fs::recursive_directory_iterator it(dir, ec), end;
  if (ec) return SysError("walk " + dir, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return SysError("walk " + dir, ec.value());
    // A separate error code keeps the failure of one entry, such as a dangling link, from being
    // taken for a failure of the walk.
    std::error_code sec;
    if (it->is_directory(sec)) continue;
    auto n = it->file_size(sec);
    if (!sec) total += n;
  }
  // A failed increment turns the iterator into the end iterator and so leaves the loop at once;
  // without this second check a broken walk would pass for a complete one.
  if (ec) return SysError("walk " + dir, ec.value());
  // Dividing once at the end lets small files add up: three files of 600 bytes make 1800 bytes and
  // give 1, where rounding each file would give 0.
  const uint64_t kb = total / 1024;
  return kb > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(kb);
}

}  // namespace tavrio::install
