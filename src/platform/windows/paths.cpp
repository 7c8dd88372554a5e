#include "platform/paths.h"

// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
// clang-format on

#include <cstdlib>
#include <vector>

#include "platform/windows/utf16.h"
#include "platform/windows/win32_error.h"

namespace tavrio::platform {
namespace {

bool absolute(const std::string& p) {
  return (p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) || p.rfind("\\\\", 0) == 0;
}

std::string env(const wchar_t* name) {
  const wchar_t* v = _wgetenv(name);
  return v ? win::Narrow(v) : std::string();
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  std::string out;
  if (SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path) == S_OK && path) out = win::Narrow(path);
  CoTaskMemFree(path);
  return out;
}

// The folder the environment variable names when it holds an absolute path
// (it is how the user's profile points programs elsewhere), else the known
// folder, else the temporary folder.
std::string folder(const wchar_t* variable, REFKNOWNFOLDERID id) {
  if (std::string v = env(variable); absolute(v)) return v;
  if (std::string k = knownFolder(id); !k.empty()) return k;
  return TempDir();
}

}  // namespace

std::string HomeDir() { return folder(L"USERPROFILE", FOLDERID_Profile); }
// The roaming application-data folder (APPDATA).
std::string DataHome() { return folder(L"APPDATA", FOLDERID_RoamingAppData); }
// The local application-data folder (LOCALAPPDATA).
std::string StateHome() { return folder(L"LOCALAPPDATA", FOLDERID_LocalAppData); }
std::string ConfigHome() { return DataHome(); }
std::string RuntimeDir() { return TempDir(); }

Result<std::string> PrivateRuntimeDir() {
  // The local application-data folder is the user's alone (its access list
  // comes from the profile).
  std::string dir = StateHome();
  if (!absolute(dir)) return Error("no local application-data folder");
  return dir;
}

std::string TempDir() {
  wchar_t buf[MAX_PATH + 2] = {};
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "C:\\Windows\\Temp";
  std::wstring t(buf, n);
  while (t.size() > 3 && (t.back() == L'\\' || t.back() == L'/')) t.pop_back();
  return win::Narrow(t);
}

std::string DesktopDir() {
  if (std::string k = knownFolder(FOLDERID_Desktop); !k.empty()) return k;
  return HomeDir() + "\\Desktop";
}

Result<std::string> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win::Win32Error("GetModuleFileNameW", GetLastError());
    if (n < buf.size()) return win::Narrow(std::wstring_view(buf.data(), n));
    if (buf.size() >= 32768) return Error("GetModuleFileNameW: path too long");
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tavrio::platform
