// Self-installation and update methods, and the installation steps of the
// start-up sequence. Until the installer and updater are wired in, nothing
// is offered and nothing installs.
#include <filesystem>
#include <system_error>

#include "core/app/shared_app.h"
#include "core/version/version.h"
#include "platform/paths.h"

namespace tavrio::core {

std::string SharedApp::GetAppVersion() { return version::AppVersion(); }
Result<std::string> SharedApp::CheckForUpdate() { return std::string(); }
bool SharedApp::IsRequiredUpdate() { return false; }
nlohmann::json SharedApp::GetUpdateInfo() { return json::object(); }
std::string SharedApp::GetAvailableUpdateText(const std::string&) { return ""; }
std::string SharedApp::GetRequiredUpdateText(const std::string&) { return ""; }
Result<std::string> SharedApp::ApplyUpdate() { return std::string(); }
Result<std::string> SharedApp::ApplyRequiredUpdate() { return std::string(); }
bool SharedApp::StartInstallIfNeeded() { return false; }

void SharedApp::removeLeftoverUpdateScript() {
  auto exe = platform::ExecutablePath();
  if (!exe) return;
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(*exe).parent_path() / "apply-update.sh", ec);
}

void SharedApp::registerRemovalEntryIfInstalled() {}

}  // namespace tavrio::core
