// Settings, servers and support accessors. Values of the application
// configuration are empty while no configuration is loaded. The effective
// value of a declared setting is its stored value, else its default.
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/log_text.h"
#include "core/api/client.h"
#include "core/app/guard_errors.h"
#include "core/app/record_json.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "core/content/countries.h"
#include "core/content/faq.h"
#include "core/storage/storage.h"
#include "core/system/hwid.h"
#include "core/system/system_info.h"
#include "tunnel/manager.h"

namespace tavrio::core {
namespace {

// Answers the UI from three places: the application configuration through cfg(), the preferences
// kept by storage, and the backend through apiClient(). The storage and the client can both be
// absent, so the methods that call into them test first and then either fall back or return an
// error. Preferences are loaded again on each call, and no copy is held here. ChangeServer is the
// one method that touches the tunnel; it shares reconnectMu, lastConfigHash and lastConnect with
// the connect and disconnect code.
constexpr int kDefaultRefreshMinutes = 720;

template <typename T>
nlohmann::json listToUI(const std::vector<T>& items) {
  // Made an array explicitly: a default nlohmann::json is null, and an empty list has to reach the
  // UI as [].
  nlohmann::json a = nlohmann::json::array();
  for (const auto& it : items) a.push_back(toUI(it.ToJSON()));
  return a;
}

}  // namespace

nlohmann::json SharedApp::GetConnections() { return listToUI(cfg().Connections); }
nlohmann::json SharedApp::GetSettings() { return listToUI(cfg().Settings); }

// Works in two passes, defaults first and stored values over them. With a=1 and b=2 declared and
// b=5 and c=9 stored, the result is a=1, b=5: unlike GetSettingValue, a key that is no longer
// declared is left out.
std::map<std::string, std::string> SharedApp::GetSettingValues() {
  std::map<std::string, std::string> values;
  for (const auto& s : cfg().Settings) values[s.Key] = s.DefaultValue;
  if (!storage) return values;
  auto prefs = storage->LoadPreferences();
  if (!prefs.ok()) return values;  // unreadable: the defaults stand
  for (const auto& s : cfg().Settings) {
    if (auto it = prefs->SettingValues.find(s.Key); it != prefs->SettingValues.end()) values[s.Key] = it->second;
  }
  return values;
}

std::string SharedApp::GetSettingValue(const std::string& key) {
  if (storage) {
    auto prefs = storage->LoadPreferences();
    if (prefs.ok()) {
      // A stored value counts even for a key the configuration no longer declares.
      if (auto it = prefs->SettingValues.find(key); it != prefs->SettingValues.end()) return it->second;
    }
  }
  // Reached when there is no storage, the preferences are unreadable or the key is not stored; a
  // key that is not declared either gives an empty string.
  if (auto s = cfg().FindSetting(key)) return s->DefaultValue;
  return "";
}

// Refuses undeclared keys and invalid values before the preferences are loaded, then changes one
// entry and saves the whole record back.
Status SharedApp::UpdateSetting(const std::string& key, const std::string& value) {
  if (!storage) return errStorageNotInitialized();
  auto setting = cfg().FindSetting(key);
  if (!setting) return Error(fmt::format("setting {} not enabled for this product", gofmt::Quote(key)));
  if (!setting->IsValidValue(value)) {
    return Error(fmt::format("invalid value {} for setting {}", gofmt::Quote(value), gofmt::Quote(key)));
  }
  auto prefs = storage->LoadPreferences();
  // An unreadable record ends the update: saving a fresh one with just this key would wipe the
  // other preferences.
  if (!prefs.ok()) return prefs.error();
  prefs->SettingValues[key] = value;
  return storage->SavePreferences(*prefs);
}

// A backend failure is logged and never reported to the caller, who gets the list from
// LoadCountries instead. An empty list from a successful call is returned as it is, without the
// fallback.
nlohmann::json SharedApp::GetCountries() {
  if (auto client = apiClient()) {
    auto list = client->GetCountries(ctx());
    if (list.ok()) return listToUI(*list);
    log::Logf("[ui] GetCountries API failed, falling back: {}", list.error().Text());
  }
  return listToUI(countries::LoadCountries(ctx(), productName));
}

Result<nlohmann::json> SharedApp::CheckChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                                    const std::string& isoCountryCode) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  log::Logf("[ui] CheckChangeServer publicRequestID={} keyType={} isoCountryCode={}", log::Redacted(publicRequestID), keyType,
            isoCountryCode);
  auto resp = client->CheckChangeServer(ctx(), publicRequestID, keyType, isoCountryCode);
  if (!resp.ok()) return resp.error();
  return toUI(resp->ToJSON());
}

// The backend is asked first, so a failed request leaves the running tunnel and the record of the
// last connect untouched.
Result<nlohmann::json> SharedApp::ChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                               const std::string& isoCountryCode) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  log::Logf("[ui] ChangeServer publicRequestID={} keyType={} isoCountryCode={}", log::Redacted(publicRequestID), keyType,
            isoCountryCode);
  auto resp = client->ChangeServer(ctx(), publicRequestID, keyType, isoCountryCode);
  if (!resp.ok()) return resp.error();

  // The old server's tunnel is of no use any more; whatever the answer says,
  // drop it and forget the connect so the watcher stays idle.
  if (auto mgr = getActiveMgr()) {
    // Taken only after the backend has answered, so a slow request does not hold up a connect.
    // From here it keeps a connect from slipping in between the disconnect and the clearing of the
    // record.
    std::lock_guard lk(reconnectMu);
    if (auto st = mgr->Disconnect(ctx()); !st.ok()) {
      log::Logf("[ui] ChangeServer: tunnel disconnect failed: {}", st.error().Text());
    }
    // Hash and snapshot describe the same connect and are cleared together, even when the
    // disconnect failed.
    lastConfigHash.clear();
    lastConnect = connectSnapshot{};
  }
  return toUI(resp->ToJSON());
}

nlohmann::json SharedApp::GetFAQConfig() { return toUI(faq::LoadFAQConfig(ctx(), productName).ToJSON()); }
std::string SharedApp::GetSupportLink() { return cfg().SupportLink; }
std::string SharedApp::GetSupportEmail() { return cfg().SupportEmail; }
std::string SharedApp::GetSupportChatURL() { return cfg().SupportChatURL; }
std::string SharedApp::GetTelegramChannelLink() { return cfg().TelegramChannelLink; }
std::string SharedApp::GetProfileBotLink() { return cfg().ProfileBotLink; }
bool SharedApp::IsChangeServerEnabled() { return cfg().IsChangeServerEnabled; }
bool SharedApp::IsInviteCodeOnLoginEnabled() { return cfg().IsInviteCodeOnLoginEnabled; }
bool SharedApp::IsBackgroundConfigRefreshEnabled() { return cfg().IsBackgroundConfigRefreshEnabled; }

int SharedApp::GetConfigRefreshIntervalMinutes() {
  const int64_t m = cfg().ConfigRefreshIntervalMinutes;
  // Checked on the 64-bit value, before the cast could change it: 60 stays 60, while 0, -5 and
  // 2147483648 all give 720.
  if (m <= 0 || m > INT32_MAX) return kDefaultRefreshMinutes;
  return static_cast<int>(m);
}

std::string SharedApp::GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                           const std::string& clientIP, const std::string& serverIP) {
  return fmt::format("Public Request ID: {}\nDevice ID: {}\nClient IP: {}\nServer IP: {}", publicRequestID, deviceID,
                     clientIP, serverIP);
}

std::map<std::string, std::string> SharedApp::GetSystemInfo() {
  auto client = apiClient();
  // Without a client both addresses are empty, as they are before UpdateDisplayIPs has first
  // filled them. The storage is lent as a raw pointer, which is null when there is none.
  return system::GetSystemInfo(storage.get(), productName, client ? client->LastClientIP() : "",
                               client ? client->LastServerIP() : "");
}

std::string SharedApp::GenerateHWID() { return system::GenerateHWID(productName); }

Status SharedApp::SetClipboardText(const std::string& text) {
  auto s = shell();
  if (!s) return Error("context is nil");
  return s->SetClipboardText(text);
}

// The page's text is outside input: one escaped line, cut at 4 KiB, so it
// can neither forge log lines nor flood the file.
void SharedApp::LogUI(const std::string& text) { log::Logf("[ui] {}", log::SingleLine(text, maxUILogBytes)); }

}  // namespace tavrio::core
