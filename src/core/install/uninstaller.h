// Removing the installed program ("--uninstall [--silent]"). Runs before any
// window or application object exists; its log lines go to standard error.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/confirm.h"

namespace tavrio::install {

struct UninstallOptions {
  // The confirmation question (the title is the product key).
  std::string question;
  // Removes tunnel interfaces the product may have left; given 15 s.
  std::function<void(const Context&)> cleanupAdapters;
  // Who asks; when null, a GTK dialog when a display exists, else the
  // terminal on standard input, else nobody (the removal is refused).
  std::shared_ptr<platform::Confirmer> confirmer;
};

// Asks unless `silent`, removes the adapters, the desktop shortcut, the
// removal entry and the device identifier, hands the deletion of the install
// folder to a script that waits for every process of the image (the product
// key) to exit, then ends the other running copies and returns the exit
// status: 0 when done or declined, 1 when nobody could be asked or the
// script could not be started (the install folder then stays).
int runUninstall(const std::string& productName, bool silent, const UninstallOptions& options);

// runUninstall, then ends the process with its status.
[[noreturn]] void RunUninstall(const std::string& productName, bool silent, const UninstallOptions& options);

// Writes "uninstall.sh" into a new private folder "awg-uninstall-XXXXXX" of
// `tempDir` and starts it detached: it waits until no process of the user
// runs `imageName`, deletes `installDir`, and removes its folder (and with it
// itself) two seconds later.
[[nodiscard]] Status launchUninstallScript(const std::string& imageName, const std::string& installDir,
                                           const std::string& tempDir);

}  // namespace tavrio::install
