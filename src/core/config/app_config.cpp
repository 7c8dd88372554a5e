/*
 * Converts the application's configuration between JSON and its structs and answers questions
 * about it. AppConfig::FromJSON reads the top-level keys and hands the update information,
 * connections and settings to their own types; ToJSON takes the same path back. Each parser here
 * fills a local object and returns it only after the reader's final check, so a failure never
 * yields a half-filled one. The lookups scan the lists in order and take the first match, so the
 * order of connections and settings matters.
 */
#include "core/config/app_config.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tavrio::config {
namespace {

// Starting from an explicit object makes an empty map come out as {} and not as null.
OrderedJson mapJSON(const LocalizedText& m) {
  OrderedJson j = OrderedJson::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

}  // namespace

// Makes types comparable whatever their case or outer blanks: " VLESS " becomes "vless". The
// unsigned char parameter matters, as tolower is undefined for negative values.
std::string normalizedVPNType(const std::string& text) {
  std::string s(strings::TrimSpace(text));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// A connection with no type is not VLESS.
bool Connection::IsVLESS() const { return normalizedVPNType(VPNType) == "vless"; }

Result<UpdateInfo> UpdateInfo::FromJSON(const Json& v) {
  UpdateInfo u;
  models::Reader r(v, "config.UpdateInfo");
  r.Str("available_version", u.AvailableVersion);
  r.StrMap("available_update_localized_text", u.AvailableUpdateLocalizedText);
  r.Str("available_download_url", u.AvailableDownloadURL);
  r.Str("required_version", u.RequiredVersion);
  r.StrMap("required_update_localized_text", u.RequiredUpdateLocalizedText);
  r.Str("required_download_url", u.RequiredDownloadURL);
  r.Str("download_url", u.DownloadURL);
  r.Str("available_sha256", u.AvailableSHA256);
  r.Str("required_sha256", u.RequiredSHA256);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return u;
}

// available_version and download_url are written even when empty; the other keys are left out when
// they have no value.
OrderedJson UpdateInfo::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["available_version"] = AvailableVersion;
  if (!AvailableUpdateLocalizedText.empty()) j["available_update_localized_text"] = mapJSON(AvailableUpdateLocalizedText);
  if (!AvailableDownloadURL.empty()) j["available_download_url"] = AvailableDownloadURL;
  if (!RequiredVersion.empty()) j["required_version"] = RequiredVersion;
  if (!RequiredUpdateLocalizedText.empty()) j["required_update_localized_text"] = mapJSON(RequiredUpdateLocalizedText);
  if (!RequiredDownloadURL.empty()) j["required_download_url"] = RequiredDownloadURL;
  j["download_url"] = DownloadURL;
  if (!AvailableSHA256.empty()) j["available_sha256"] = AvailableSHA256;
  if (!RequiredSHA256.empty()) j["required_sha256"] = RequiredSHA256;
  return j;
}

Result<Connection> Connection::FromJSON(const Json& v) {
  Connection c;
  models::Reader r(v, "config.Connection");
  r.Str("title", c.Title);
  r.OptStrMap("localized_title", c.LocalizedTitle);
  r.Str("relative_path", c.RelativePath);
  r.Str("relative_path_vless", c.RelativePathVLESS);
  r.Str("key_type", c.KeyType);
  r.Str("vpn_type", c.VPNType);
  r.Bool("is_local_routing_available", c.IsLocalRoutingAvailable);
  r.OptStr("local_routing_link", c.LocalRoutingLink);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return c;
}

// An absent localized title is written as null, while one that is present but empty becomes {}.
// The VLESS path and the type are instead left out when empty.
OrderedJson Connection::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["title"] = Title;
  j["localized_title"] = LocalizedTitle ? mapJSON(*LocalizedTitle) : OrderedJson(nullptr);
  j["relative_path"] = RelativePath;
  if (!RelativePathVLESS.empty()) j["relative_path_vless"] = RelativePathVLESS;
  j["key_type"] = KeyType;
  if (!VPNType.empty()) j["vpn_type"] = VPNType;
  j["is_local_routing_available"] = IsLocalRoutingAvailable;
  j["local_routing_link"] = models::OrNull(LocalRoutingLink);
  return j;
}

Result<AppConfig> AppConfig::FromJSON(const Json& v) {
  AppConfig c;
  models::Reader r(v, "config.AppConfig");
  r.Str("product_name", c.ProductName);
  r.Str("api_base_url", c.APIBaseURL);
  r.Str("support_link", c.SupportLink);
  r.Str("support_email", c.SupportEmail);
  r.Bool("is_change_server_enabled", c.IsChangeServerEnabled);
  r.Bool("is_invite_code_on_login_enabled", c.IsInviteCodeOnLoginEnabled);
  r.Str("support_chat_url", c.SupportChatURL);
  r.Str("telegram_channel_link", c.TelegramChannelLink);
  r.Str("replaced_payment_link", c.ReplacedPaymentLink);
  r.Str("profile_bot_link", c.ProfileBotLink);
  r.Obj("update_info", c.UpdateInfo);
  r.List("connections", c.Connections);
  r.List("settings", c.Settings);
  r.Bool("is_background_config_refresh_enabled", c.IsBackgroundConfigRefreshEnabled);
  r.Int("config_refresh_interval_minutes", c.ConfigRefreshIntervalMinutes);
  // Checked once after all the reads, so a new field must be read above this line for its errors
  // to count.
  if (auto s = r.Done(); !s.ok()) return s.error();
  return c;
}

OrderedJson AppConfig::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["product_name"] = ProductName;
  j["api_base_url"] = APIBaseURL;
  j["support_link"] = SupportLink;
  if (!SupportEmail.empty()) j["support_email"] = SupportEmail;
  j["is_change_server_enabled"] = IsChangeServerEnabled;
  j["is_invite_code_on_login_enabled"] = IsInviteCodeOnLoginEnabled;
  j["support_chat_url"] = SupportChatURL;
  if (!TelegramChannelLink.empty()) j["telegram_channel_link"] = TelegramChannelLink;
  if (!ReplacedPaymentLink.empty()) j["replaced_payment_link"] = ReplacedPaymentLink;
  if (!ProfileBotLink.empty()) j["profile_bot_link"] = ProfileBotLink;
  j["update_info"] = UpdateInfo.ToJSON();
  j["connections"] = models::ListToJSON(Connections);
  if (!Settings.empty()) j["settings"] = models::ListToJSON(Settings);
  // Written just when true, and the interval below just when it is not zero, so a missing key
  // stands for false or 0 in this output.
  if (IsBackgroundConfigRefreshEnabled) j["is_background_config_refresh_enabled"] = true;
  if (ConfigRefreshIntervalMinutes != 0) j["config_refresh_interval_minutes"] = ConfigRefreshIntervalMinutes;
  return j;
}

// Chooses in three steps: the first connection whose trimmed key type equals the product name and
// whose path is not blank, then the first with a path that is not blank, then the default path.
std::string AppConfig::AWGRelativePath() const {
  const Connection* pick = nullptr;
  for (const auto& c : Connections) {
    if (strings::TrimSpace(c.KeyType) == ProductName && !strings::TrimSpace(c.RelativePath).empty()) {
      pick = &c;
      break;
    }
  }
  if (!pick) {
    for (const auto& c : Connections) {
      if (!strings::TrimSpace(c.RelativePath).empty()) {
        pick = &c;
        break;
      }
    }
  }
  if (!pick) return kDefaultAWGPath;
  // Leading slashes are removed, so "//a/b" gives "a/b" and a path of nothing but slashes gives an
  // empty string. The default path above is returned as it stands.
  size_t i = pick->RelativePath.find_first_not_of('/');
  return i == std::string::npos ? "" : pick->RelativePath.substr(i);
}

// The key type must match exactly, including case and blanks. The result is a copy, so it stays
// valid when the configuration it came from is gone.
std::optional<Connection> AppConfig::ConnectionByKeyType(const std::string& keyType) const {
  for (const auto& c : Connections) {
    if (c.KeyType == keyType) return c;
  }
  return std::nullopt;
}

// An entry without a type counts as "awg": asking for " AWG " matches it, asking for "vless" does
// not. Asking for an empty type finds just the entries without one.
bool AppConfig::HasVPNType(const std::string& vpnType) const {
  const std::string want = normalizedVPNType(vpnType);
  for (const auto& c : Connections) {
    const std::string have = normalizedVPNType(c.VPNType);
    if (have == want || (want == "awg" && have.empty())) return true;
  }
  return false;
}

// Compares the key exactly and returns a copy of the first match, so a later setting with the same
// key is never seen.
std::optional<models::Setting> AppConfig::FindSetting(const std::string& key) const {
  for (const auto& s : Settings) {
    if (s.Key == key) return s;
  }
  return std::nullopt;
}

bool AppConfig::HasSetting(const std::string& key) const { return FindSetting(key).has_value(); }

}  // namespace tavrio::config
