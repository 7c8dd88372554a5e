// Self-installation and update methods, and the installation steps of the
// start-up sequence.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "core/app/record_json.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "core/entry/cli.h"
#include "core/install/install_paths.h"
#include "core/install/removal_entry.h"
#include "core/install/self_install.h"
#include "core/install/shortcut.h"
#include "core/updater/prepare.h"
#include "core/updater/replacement.h"
#include "core/version/version.h"
#include "platform/paths.h"
#include "platform/processes.h"

namespace tavrio::core {

namespace {

// The language's text when present and not empty, else the "en" text
// (even an empty one), else "".
std::string localized(const config::LocalizedText& texts, const std::string& lang) {
  // An empty translation counts as missing: with "de" set to "" and "en" set to "New version",
  // asking for "de" gives "New version".
  if (auto it = texts.find(lang); it != texts.end() && !it->second.empty()) return it->second;
  if (auto it = texts.find("en"); it != texts.end()) return it->second;
  return "";
}

// The version compared against offers: the program's, "0.0.0-dev" when blank.
std::string localOf(const std::string& appVersion) {
  std::string v(strings::TrimSpace(appVersion));
  return v.empty() ? "0.0.0-dev" : v;
}

// A blank offer means that nothing is offered, and the comparison must be strictly positive, so an
// offer that compares equal to the local version is not newer.
bool isNewer(const std::string& offered, const std::string& local) {
  const std::string v(strings::TrimSpace(offered));
  return !v.empty() && version::compareVersions(v, local) > 0;
}

}  // namespace

std::string SharedApp::appVersionText() const { return version::AppVersion(); }
Result<std::string> SharedApp::executablePath() const { return platform::ExecutablePath(); }
std::string SharedApp::dataHome() const { return platform::DataHome(); }
std::string SharedApp::desktopDir() const { return platform::DesktopDir(); }
std::string SharedApp::tempDir() const { return platform::TempDir(); }

Status SharedApp::startDetached(const std::string& path, const std::vector<std::string>& args,
                                const std::string& workDir) {
  return platform::SpawnDetached(path, args, workDir);
}

void SharedApp::endProcessAfter(std::chrono::milliseconds delay) {
  // The captured shared pointer keeps the object alive through both sleeps, so the object must
  // already be owned by a shared_ptr when this is called. The caller returns at once.
  std::thread([self = shared_from_this(), delay] {
    std::this_thread::sleep_for(delay);
    if (auto s = self->shell()) s->Quit();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Ends the process without running destructors or exit handlers, so nothing can hold it up
    // here. With a delay of 1 second, Quit is called after about 1 second and this line is reached
    // about 5 seconds after Quit returns.
    std::_Exit(0);
  }).detach();
}

bool SharedApp::selfInstallEnabled() const { return SelfInstallEnabled(); }

std::string SharedApp::GetAppVersion() { return appVersionText(); }

Result<std::string> SharedApp::CheckForUpdate() {
  // An empty string is a successful answer meaning "no update", distinct from an error.
  if (version::isDevVersionText(appVersionText())) return std::string();
  const auto& info = cfg().UpdateInfo;
  if (!isNewer(info.AvailableVersion, localOf(appVersionText()))) return std::string();
  return std::string(strings::TrimSpace(info.AvailableVersion));
}

bool SharedApp::IsRequiredUpdate() {
  if (version::isDevVersionText(appVersionText())) return false;
  return isNewer(cfg().UpdateInfo.RequiredVersion, localOf(appVersionText()));
}

// The conversion replaces invalid UTF-8, so a bad byte in a configured text does not make the
// serialisation throw.
nlohmann::json SharedApp::GetUpdateInfo() { return toUI(cfg().UpdateInfo.ToJSON()); }

std::string SharedApp::GetAvailableUpdateText(const std::string& lang) {
  return localized(cfg().UpdateInfo.AvailableUpdateLocalizedText, lang);
}

std::string SharedApp::GetRequiredUpdateText(const std::string& lang) {
  return localized(cfg().UpdateInfo.RequiredUpdateLocalizedText, lang);
}

Result<std::string> SharedApp::ApplyUpdate() {
  const auto& info = cfg().UpdateInfo;
  // The link specific to this offer wins; the shared DownloadURL is used only when that link is
  // blank after trimming.
  std::string url(strings::TrimSpace(info.AvailableDownloadURL));
  if (url.empty()) url = std::string(strings::TrimSpace(info.DownloadURL));
  return applyUpdate(info.AvailableVersion, url, info.AvailableSHA256);
}

Result<std::string> SharedApp::ApplyRequiredUpdate() {
  const auto& info = cfg().UpdateInfo;
  // Same fallback as in ApplyUpdate, but starting from the required version's own link, version
  // and checksum.
  std::string url(strings::TrimSpace(info.RequiredDownloadURL));
  if (url.empty()) url = std::string(strings::TrimSpace(info.DownloadURL));
  return applyUpdate(info.RequiredVersion, url, info.RequiredSHA256);
}

void SharedApp::reportProgress(const std::string& tag, const std::string& stage, double percent) {
  // An empty tag keeps the step out of the log only; the page gets the event either way, for
  // example with the values ["finalize", 30.0].
  if (!tag.empty()) log::Logf("[{}] progress: stage={} percent={:.0f}", tag, stage, percent);
  emitEvent("update_progress", json::array({stage, percent}));
}

Result<std::string> SharedApp::applyUpdate(const std::string& remoteVersion, const std::string& url,
                                           const std::string& sha256) {
  // A development build never installs updates.
  if (version::isDevVersionText(appVersionText())) return std::string();
  // The limit of 180 seconds is derived from the shell's context, so preparation is also cancelled
  // when that context ends.
  auto ctx = Context::WithTimeout(this->ctx(), std::chrono::seconds(180));
  updater::PrepareRequest req{remoteVersion, url, localOf(appVersionText()), productName, sha256, tempDir()};
  auto prepared = updater::Prepare(ctx, req, [this](const std::string& stage, double p) {
    reportProgress("", stage, p);
  });
  if (!prepared) return prepared.error();
  // Preparation has three outcomes: an error, success with nothing to install, which becomes an
  // empty string here, and a staged update.
  if (!*prepared) return std::string();
  reportProgress("", "apply", 100);
  const auto& update = **prepared;
  updater::ReplacementPlaces places{executablePath(), install::InstallDir(dataHome(), productName), desktopDir()};
  // When the replacement cannot be launched, the prepared files are removed and the process keeps
  // running. The error_code overload keeps a failed clean-up from throwing, so the caller still
  // gets the launch error.
  if (auto st = updater::LaunchReplacement(&update, places); !st) {
    std::error_code ec;
    std::filesystem::remove_all(install::dirName(update.StagingDir), ec);
    return st.error();
  }
  // The exit is scheduled on another thread, which leaves this call a second to return the version
  // to the page.
  endProcessAfter(std::chrono::seconds(1));
  return update.RemoteVersion;
}

bool SharedApp::StartInstallIfNeeded() {
  if (version::isDevVersionText(appVersionText()) || !selfInstallEnabled()) return false;
  if (install::IsInstalledInAppData(executablePath(), dataHome(), productName)) return false;
  // Only the caller that finds the flag clear starts a task; a call during a running installation
  // also answers true but starts nothing. runInstall clears the flag on failure, so a retry is
  // possible, and leaves it set on success because the process is about to end.
  if (installing.exchange(true)) return true;
  std::thread([self = shared_from_this()] { self->runInstall(); }).detach();
  return true;
}

void SharedApp::runInstall() {
  log::Logf("[install] self-install product={} version={}", productName, appVersionText());
  auto progress = [this](const std::string& stage, double p) { reportProgress("install", stage, p); };
  auto installed = install::SelfInstall(progress, productName, executablePath(), dataHome());
  if (!installed) {
    log::Logf("[install] self-install failed: {}", installed.error().Text());
    // The flag is cleared before the event goes out; otherwise a page that retried on
    // "install_error" would get true from StartInstallIfNeeded with no task started.
    installing = false;
    emitEvent("install_error", json::array({installed.error().Text()}));
    return;
  }
  const std::string dir = install::dirName(*installed);
  progress("finalize", 30);
  // From here the program is in place, so a failed registration or shortcut is only logged and the
  // installed copy is still launched.
  if (auto st = install::RegisterUninstall(dataHome(), productName, appVersionText(), dir, *installed); !st) {
    log::Logf("[install] ARP register failed: {}", st.error().Text());
  }
  progress("finalize", 60);
  if (auto st = install::CreateDesktopShortcut(desktopDir(), productName, *installed); !st) {
    log::Logf("[install] shortcut failed: {}", st.error().Text());
  }
  progress("finalize", 100);
  // The installed copy runs in the same mode as this one (for example
  // headless), so the switches given to this run go along.
  std::vector<std::string> args{"--wait-pid", std::to_string(getpid())};
  const auto& own = ProcessArgs();
  // An inherited "--wait-pid" is dropped together with its value, since the list already starts
  // with this process's own id. With process id 97, the arguments "--wait-pid 41 --x" become
  // "--wait-pid 97 --x". A trailing "--wait-pid" without a value simply ends the loop.
  for (size_t i = 0; i < own.size(); ++i) {
    if (own[i] == "--wait-pid") {
      ++i;
      continue;
    }
    args.push_back(own[i]);
  }
  // If the launch fails, this process stays as the running one and reports the error, although the
  // files are already installed.
  if (auto st = startDetached(*installed, args, dir); !st) {
    log::Logf("[install] launch installed copy failed: {}", st.error().Text());
    installing = false;
    emitEvent("install_error", json::array({st.error().Text()}));
    return;
  }
  log::Logf("[install] installed copy launched, exiting");
  endProcessAfter(std::chrono::milliseconds(500));
}

void SharedApp::removeLeftoverUpdateScript() {
  auto exe = executablePath();
  if (!exe) return;
  std::error_code ec;
  // A missing script is not an error, and the error_code overload keeps a failed deletion from
  // throwing and stopping start-up.
  std::filesystem::remove(std::filesystem::path(*exe).parent_path() / "apply-update.sh", ec);
}

void SharedApp::registerRemovalEntryIfInstalled() {
  auto exe = executablePath();
  // The path is tested first because the later steps dereference it. Startup comes here on each
  // start of a non-development build, so an installed copy registers again with its current
  // version and path, also after an update.
  if (!exe || !install::IsInstalledInAppData(exe, dataHome(), productName)) return;
  if (auto st = install::RegisterUninstall(dataHome(), productName, appVersionText(), install::dirName(*exe), *exe);
      !st) {
    log::Logf("[arp] register failed: {}", st.error().Text());
  }
}

}  // namespace tavrio::core
