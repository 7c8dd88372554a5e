/*
 * Hands an unpacked update over to a shell script that outlives this process. LaunchReplacement
 * picks the payload's executable, writes the script and a ready-made shortcut beside the payload,
 * and spawns the script with all names and paths as arguments. The running program cannot do the
 * swap itself, because the script first waits for it to exit. The executable is looked for in the
 * payload folder and then in its direct subfolders.
 */
#include "core/updater/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/sys_error.h"
#include "core/install/image_wait.h"
#include "core/install/install_paths.h"
#include "core/install/shortcut.h"
#include "platform/atomic_file.h"
#include "platform/processes.h"

namespace tavrio::updater {

namespace fs = std::filesystem;

namespace {

// lstat does not follow links, so a symbolic link to a program does not count as a regular file.
bool isRegular(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<fs::directory_entry>> sortedEntries(const std::string& dir) {
  std::error_code ec;
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return SysError("read folder " + dir, ec.value());
  for (; it != end; it.increment(ec)) {
    if (ec) return SysError("read folder " + dir, ec.value());
    out.push_back(*it);
  }
  // Directory iteration has no fixed order; sorting makes the choice of executable repeatable.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return out;
}

const char* kNoExe = "no executable found in update payload";

}  // namespace

// The order of the script's steps matters. The new executable is copied as "$EXE.new", synced and
// renamed, so "$EXE" is either the old or the complete new file. Only then is the rest copied, and
// only after that are leftover executables deleted, sparing names found in the payload. The three
// globs together match plain and hidden names but not "." and "..". "${10}" needs its braces,
// since "$10" would mean "$1" followed by a zero.
std::string updateScript() {
  return "#!/bin/sh\n"
         "# Replaces the installed program with an unpacked update once the running\n"
         "# copy has exited. $1 payload folder, $2 new executable's name, $3 staging\n"
         "# folder, $4 install folder, $5 prepared shortcut, $6 shortcut path (empty:\n"
         "# none), $7 user id, $8 and $9 link patterns of the new and the running\n"
         "# executable, ${10} running executable's name.\n"
         "SRC=$1 EXE_NAME=$2 TEMP_DIR=$3 DEST=$4 SHORTCUT_SRC=$5 SHORTCUT=$6 USER_ID=$7\n"
         "NEW_PATTERN=$8 OLD_PATTERN=$9 OLD_NAME=${10}\n"
         "EXE=$DEST/$EXE_NAME\n" +
         install::ImageRunningShellFunction() +
         R"SH(start() { (cd "$DEST" && exec "$1") </dev/null >/dev/null 2>&1 & }
finish() {
  (sleep 3; rm -rf -- "$TEMP_DIR") >/dev/null 2>&1 &
  rm -f -- "$0"
}
while image_running "$NEW_PATTERN" "$USER_ID" || image_running "$OLD_PATTERN" "$USER_ID"; do sleep 0.5; done
mkdir -p -- "$DEST" || { finish; exit 1; }
# Under a temporary name first: a failed copy must not leave a half-written
# program behind; the old one then starts again.
if ! { cp -- "$SRC/$EXE_NAME" "$EXE.new" && chmod 755 "$EXE.new" && sync "$EXE.new" && mv -f -- "$EXE.new" "$EXE"; }; then
  rm -f -- "$EXE.new"
  [ -x "$DEST/$OLD_NAME" ] && start "$DEST/$OLD_NAME"
  finish
  exit 1
fi
for f in "$SRC"/* "$SRC"/.[!.]* "$SRC"/..?*; do
  { [ -e "$f" ] || [ -L "$f" ]; } || continue
  [ "${f##*/}" = "$EXE_NAME" ] && continue
  cp -R -- "$f" "$DEST"/
done
for f in "$DEST"/*; do
  [ -f "$f" ] && [ ! -L "$f" ] && [ -x "$f" ] || continue
  name=${f##*/}
  [ "$name" = "$EXE_NAME" ] && continue
  { [ -e "$SRC/$name" ] || [ -L "$SRC/$name" ]; } && continue
  rm -f -- "$f"
done
if [ -n "$SHORTCUT" ] && [ -d "${SHORTCUT%/*}" ]; then
  if ! { cp -- "$SHORTCUT_SRC" "$SHORTCUT.new" && chmod 755 "$SHORTCUT.new" && mv -f -- "$SHORTCUT.new" "$SHORTCUT"; }; then
    rm -f -- "$SHORTCUT.new"
  fi
fi
start "$EXE"
finish
)SH";
}

Result<std::string> chooseExeName(const std::string& dir, const std::string& name) {
  if (!name.empty() && isRegular(dir + "/" + name)) return name;
  const std::string installed = install::installedExeName(name);
  // The installed name is tried only if it differs, since the same lookup has just failed.
  if (installed != name && isRegular(dir + "/" + installed)) return installed;
  auto entries = sortedEntries(dir);
  if (!entries) return entries.error();
  for (const auto& e : *entries) {
    struct stat st {};
    // The execute bit is required only in this fallback. A file matched by name may lack it, which
    // is why LaunchReplacement sets the mode itself.
    if (lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return e.path().filename().string();
    }
  }
  return Error(kNoExe);
}

Result<foundExe> findExe(const std::string& dir, const std::string& name) {
  // Any failure at the top level, not just a missing file, moves the search on to the subfolders.
  if (auto n = chooseExeName(dir, name)) return foundExe{dir, *n};
  auto entries = sortedEntries(dir);
  if (!entries) return Error(kNoExe);
  for (const auto& e : *entries) {
    std::error_code ec;
    // is_directory follows links, so the second test is what keeps linked folders out.
    if (!e.is_directory(ec) || e.is_symlink(ec)) continue;
    // The first subfolder with any match wins: for the name "app", an executable "a/tool" is taken
    // before "b/app" if "a" holds no file matching by name.
    if (auto n = chooseExeName(e.path().string(), name)) return foundExe{e.path().string(), *n};
  }
  return Error(kNoExe);
}

Status LaunchReplacement(const PreparedUpdate* update, const ReplacementPlaces& places) {
  if (!update || update->StagingDir.empty()) return Error("prepared update is empty");
  if (!places.exePath) return Error::Wrap("cannot locate executable", places.exePath.error());
  const std::string runningName = install::baseName(*places.exePath);
  auto found = findExe(update->StagingDir, runningName);
  if (!found) return found.error();
  std::string appName = update->AppName;
  // Without a product key the shortcut is named after the executable less its extension, so
  // "app.bin" gives "app".
  if (appName.empty()) appName = fs::path(found->name).stem().string();

  // StagingDir is the payload folder; its parent is the folder the script removes at the end.
  const std::string staging = install::dirName(update->StagingDir);
  const std::string script = staging + "/apply-update.sh";
  const std::string preparedShortcut = staging + "/shortcut.desktop";
  const std::string newExe = places.installDir + "/" + found->name;
  // Points at the executable's future place in the install folder, not at the payload, which will
  // be gone.
  if (auto st = platform::WriteFileAtomic(preparedShortcut, install::ShortcutContent(appName, newExe), 0600); !st) {
    return Error::Wrap("failed to write update script", st.error());
  }
  if (auto st = platform::WriteFileAtomic(script, updateScript(), 0700); !st) {
    return Error::Wrap("failed to write update script", st.error());
  }
  // Archives made without Unix permissions carry no execute bit.
  chmod((found->dir + "/" + found->name).c_str(), 0755);
  // An empty path tells the script to skip the shortcut.
  const std::string shortcut = places.desktopDir.empty() ? "" : install::ShortcutPath(places.desktopDir, appName);
  // The order must match the script's parameters: the script path becomes $0 and found->dir is $1.
  // Passing values as arguments keeps spaces and quotes in paths from being parsed as shell code.
  // The user id limits the wait to this user's processes.
  auto st = platform::SpawnDetached("/bin/sh", {script, found->dir, found->name, staging, places.installDir,
                                                preparedShortcut, shortcut, std::to_string(geteuid()),
                                                install::ExeLinkPattern(found->name),
                                                install::ExeLinkPattern(runningName), runningName});
  if (!st) return Error::Wrap("failed to start update script", st.error());
  return OK();
}

}  // namespace tavrio::updater
