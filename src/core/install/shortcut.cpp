/*
 * Builds the launcher text with the shared escaping helpers and writes it to, or deletes it from,
 * the desktop folder. Both sides use ShortcutPath, so removal needs the same folder and product
 * key as creation.
 */
#include "core/install/shortcut.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/sys_error.h"
#include "core/install/desktop_entry.h"
#include "core/install/install_paths.h"
#include "platform/atomic_file.h"

namespace tavrio::install {

std::string ShortcutPath(const std::string& desktopDir, const std::string& productName) {
  return desktopDir + "/" + productName + ".desktop";
}

std::string ShortcutContent(const std::string& productName, const std::string& exePath) {
  return "[Desktop Entry]\nType=Application\nName=" + EscapeValue(productName) + "\nExec=" + ExecValue({exePath}) +
         "\nPath=" + EscapeValue(dirName(exePath)) + "\nTerminal=false\n";
}

Status CreateDesktopShortcut(const std::string& desktopDir, const std::string& productName,
                             const std::string& exePath) {
  struct stat st {};
  // The empty check matters because the path would otherwise begin at the root folder. stat
  // follows links, so a desktop folder that is a link to a folder is accepted.
  if (desktopDir.empty() || stat(desktopDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Error("desktop folder " + desktopDir + " does not exist");
  }
  return platform::WriteFileAtomic(ShortcutPath(desktopDir, productName), ShortcutContent(productName, exePath),
                                   0755);
}

Status RemoveDesktopShortcut(const std::string& desktopDir, const std::string& productName) {
  const std::string path = ShortcutPath(desktopDir, productName);
  // A missing launcher is an error here, unlike in UnregisterUninstall; runUninstall filters out
  // ENOENT itself.
  if (unlink(path.c_str()) != 0) return SysError("remove " + path, errno);
  return OK();
}

}  // namespace tavrio::install
