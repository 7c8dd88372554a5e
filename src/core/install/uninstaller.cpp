/*
 * Runs the removal in a fixed order: confirmation, adapters, shortcut, removal entry, device
 * identifier, then a detached script that deletes the install folder. Failures to remove the
 * shortcut, entry or identifier are only logged, so one leftover does not stop the rest. The
 * script is started before the running copies are ended, because it outlives this process and
 * waits until no process of the image is left.
 */
#include "core/install/uninstaller.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/sys_error.h"
#include "core/install/image_wait.h"
#include "core/install/install_paths.h"
#include "core/install/removal_entry.h"
#include "core/install/shortcut.h"
#include "core/system/hwid.h"
#include "platform/atomic_file.h"
#include "platform/gtk/confirm_dialog.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace tavrio::install {
namespace {

// The quoted parameters keep paths with spaces whole, and "--" stops a leading dash from being
// read as an option. The script's folder goes two seconds later from a background subshell, which
// gives the main shell time to delete its own file and end.
std::string uninstallScript() {
  return "#!/bin/sh\n"
         "# Deletes the install folder once no copy of the program runs any more.\n"
         "# $1 executable link pattern, $2 user id, $3 install folder, $4 this script's folder\n" +
         ImageRunningShellFunction() +
         "while image_running \"$1\" \"$2\"; do sleep 0.5; done\n"
         "rm -rf -- \"$3\"\n"
         "(sleep 2; rm -rf -- \"$4\") >/dev/null 2>&1 &\n"
         "rm -f -- \"$0\"\n";
}

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no display.
  return (x && *x) || (w && *w);
}

// When no dialog can be made, the choice falls through to the terminal. Standard input must be a
// terminal to read the answer; descriptor 2 stands in for output when standard output is
// redirected.
std::shared_ptr<platform::Confirmer> chooseConfirmer() {
  if (hasDisplay()) {
    if (auto d = platform::NewDialogConfirmer()) return d;
  }
  if (isatty(0)) return platform::NewTerminalConfirmer(0, isatty(1) ? 1 : 2);
  return nullptr;
}

}  // namespace

Status launchUninstallScript(const std::string& imageName, const std::string& installDir, const std::string& tempDir) {
  std::string pattern = tempDir + "/awg-uninstall-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a null
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) return SysError("create removal folder in " + tempDir, errno);
  const std::string dir = buf.data();
  const std::string script = dir + "/uninstall.sh";
  if (auto st = platform::WriteFileAtomic(script, uninstallScript(), 0700); !st) {
    rmdir(dir.c_str());
    return st;
  }
  auto st = platform::SpawnDetached(
      "/bin/sh", {script, ExeLinkPattern(imageName), std::to_string(geteuid()), installDir, dir});
  // No script will run to clean up after itself, so it is done here; the file goes first because
  // rmdir only removes an empty folder.
  if (!st) {
    unlink(script.c_str());
    rmdir(dir.c_str());
  }
  return st;
}

int runUninstall(const std::string& productName, bool silent, const UninstallOptions& options) {
  log::Logf("[uninstall] start product={} silent={}", productName, gofmt::Bool(silent));
  if (!silent) {
    auto confirmer = options.confirmer ? options.confirmer : chooseConfirmer();
    if (!confirmer) {
      log::Logf("[uninstall] no display or terminal to confirm the removal; run with --uninstall --silent");
      return 1;
    }
    auto yes = confirmer->Confirm(productName, options.question);
    if (!yes) {
      log::Logf("[uninstall] confirmation failed: {}; run with --uninstall --silent", yes.error().Text());
      return 1;
    }
    if (!*yes) {
      log::Logf("[uninstall] cancelled by user");
      return 0;
    }
  }
  if (options.cleanupAdapters) {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(15));
    options.cleanupAdapters(ctx);
  }
  // ENOENT only means that there was no shortcut to delete, so it is not logged.
  if (auto st = RemoveDesktopShortcut(platform::DesktopDir(), productName); !st && ErrnoOf(st.error()) != ENOENT) {
    log::Logf("[uninstall] remove shortcut: {}", st.error().Text());
  }
  const std::string dataHome = platform::DataHome();
  if (auto st = UnregisterUninstall(dataHome, productName); !st) {
    log::Logf("[uninstall] arp cleanup: {}", st.error().Text());
  }
  if (auto st = system::RemoveHWIDKey(productName); !st) {
    log::Logf("[uninstall] hwid cleanup: {}", st.error().Text());
  }
  if (auto st = launchUninstallScript(productName, InstallDir(dataHome, productName), platform::TempDir()); !st) {
    log::Logf("[uninstall] launch script: {}", st.error().Text());
    return 1;
  }
  log::Logf("[uninstall] done, terminating");
  // Ends the copies the script is waiting for; one that kept running would hold the script in its
  // loop and the install folder in place.
  platform::EndProcessesOfImage(productName, std::chrono::seconds(5));
  return 0;
}

void RunUninstall(const std::string& productName, bool silent, const UninstallOptions& options) {
  std::exit(runUninstall(productName, silent, options));  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
}

}  // namespace tavrio::install
