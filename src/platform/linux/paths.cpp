/*
 * Works out the user's folders from environment variables, with fixed fallbacks. The XDG homes
 * fall back to folders under HomeDir, and the runtime folders to TempDir or a folder in it. Only
 * PrivateRuntimeDir creates a folder; the others return a path without checking that it exists.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include "base/sys_error.h"

namespace tavrio::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// An XDG variable is only honoured when it holds an absolute path.
std::string xdg(const char* name, const char* fallbackUnderHome) {
  std::string v = env(name);
  if (!v.empty() && v[0] == '/') return v;
  return HomeDir() + "/" + fallbackUnderHome;
}

}  // namespace

std::string HomeDir() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  passwd pw{};
  passwd* found = nullptr;
  // pw_dir points into this buffer, so it is copied into the returned string before the buffer
  // goes away.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_dir) return pw.pw_dir;
  return "/";
}

std::string DataHome() { return xdg("XDG_DATA_HOME", ".local/share"); }
std::string StateHome() { return xdg("XDG_STATE_HOME", ".local/state"); }
std::string ConfigHome() { return xdg("XDG_CONFIG_HOME", ".config"); }

std::string TempDir() {
  std::string t = env("TMPDIR");
  return (!t.empty() && t[0] == '/') ? t : "/tmp";
}

std::string RuntimeDir() {
  std::string r = env("XDG_RUNTIME_DIR");
  return (!r.empty() && r[0] == '/') ? r : TempDir();
}

Result<std::string> PrivateRuntimeDir() {
  std::string r = env("XDG_RUNTIME_DIR");
  if (!r.empty() && r[0] == '/') return r;
  const uid_t uid = geteuid();
  const std::string dir = TempDir() + "/runtime-" + std::to_string(uid);
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error("create " + dir + ": " + ErrnoText(errno));
  }
  struct stat st {};
  // mkdir's EEXIST was let through, so whatever holds the name is examined. lstat reports a
  // symbolic link as itself, which S_ISDIR then rejects; 077 covers group and other permissions,
  // so 0700 passes and 0750 fails.
  if (lstat(dir.c_str(), &st) != 0) return Error("stat " + dir + ": " + ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return Error(dir + " is not a directory");
  if (st.st_uid != uid) return Error(dir + " belongs to another user");
  if ((st.st_mode & 077) != 0) return Error(dir + " is open to other users");
  return dir;
}

std::string DesktopDir() {
  // user-dirs.dirs holds lines like XDG_DESKTOP_DIR="$HOME/Desktop".
  std::ifstream in(ConfigHome() + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // The prefix test comes first, so back() is not reached on an empty line.
    if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
    std::string v = line.substr(key.size(), line.size() - key.size() - 1);
    // With a home of /home/u, "$HOME/Desktop" becomes "/home/u/Desktop"; 5 is the length of
    // "$HOME".
    if (v.rfind("$HOME", 0) == 0) v = HomeDir() + v.substr(5);
    if (!v.empty() && v[0] == '/') return v;
  }
  return HomeDir() + "/Desktop";
}

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return Error(std::string("readlink /proc/self/exe: ") + ErrnoText(errno));
  // readlink does not terminate the string, so its length comes from n.
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace tavrio::platform
