// Settings, servers and support accessors. Values of the application
// configuration are empty while no configuration is loaded.
#include <fmt/format.h>

#include "base/log.h"
#include "core/app/guard_errors.h"
#include "core/app/shared_app.h"
#include "core/system/hwid.h"

namespace tavrio::core {

nlohmann::json SharedApp::GetConnections() { return json::array(); }
nlohmann::json SharedApp::GetSettings() { return json::array(); }
std::map<std::string, std::string> SharedApp::GetSettingValues() { return {}; }
std::string SharedApp::GetSettingValue(const std::string&) { return ""; }

Status SharedApp::UpdateSetting(const std::string& key, const std::string&) {
  if (!storage) return errStorageNotInitialized();
  return Error(fmt::format("setting {} not enabled for this product", nlohmann::json(key).dump()));
}

nlohmann::json SharedApp::GetCountries() { return json::array(); }

Result<nlohmann::json> SharedApp::CheckChangeServer(const std::string&, const std::string&, const std::string&) {
  return errAPIClientNotInitialized();
}

Result<nlohmann::json> SharedApp::ChangeServer(const std::string&, const std::string&, const std::string&) {
  return errAPIClientNotInitialized();
}

nlohmann::json SharedApp::GetFAQConfig() { return json::object(); }
std::string SharedApp::GetSupportLink() { return ""; }
std::string SharedApp::GetSupportEmail() { return ""; }
std::string SharedApp::GetSupportChatURL() { return ""; }
std::string SharedApp::GetTelegramChannelLink() { return ""; }
std::string SharedApp::GetProfileBotLink() { return ""; }
bool SharedApp::IsChangeServerEnabled() { return false; }
bool SharedApp::IsInviteCodeOnLoginEnabled() { return false; }
bool SharedApp::IsBackgroundConfigRefreshEnabled() { return false; }
int SharedApp::GetConfigRefreshIntervalMinutes() { return 720; }

std::string SharedApp::GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                           const std::string& clientIP, const std::string& serverIP) {
  return fmt::format("Public Request ID: {}\nDevice ID: {}\nClient IP: {}\nServer IP: {}", publicRequestID, deviceID,
                     clientIP, serverIP);
}

std::map<std::string, std::string> SharedApp::GetSystemInfo() {
  return {{"public_request_id", ""}, {"device_id", GenerateHWID()}, {"client_ip", ""}, {"server_ip", ""}};
}

std::string SharedApp::GenerateHWID() { return system::GenerateHWID(productName); }

Status SharedApp::SetClipboardText(const std::string& text) {
  auto s = shell();
  if (!s) return Error("context is nil");
  return s->SetClipboardText(text);
}

void SharedApp::LogUI(const std::string& text) { log::Logf("[ui] {}", text); }

}  // namespace tavrio::core
