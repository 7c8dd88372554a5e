// The per-product application configuration: which backend to use, which
// connections exist, links, user settings, background refresh and the
// update offer. A plain value; copies are cheap enough to hand out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/models/json_io.h"
#include "core/models/setting.h"

namespace tavrio::config {

using models::Json;
using models::OrderedJson;

// Language code ("en", "tr") -> text.
using LocalizedText = std::map<std::string, std::string>;

struct UpdateInfo {
  std::string AvailableVersion;                // "available_version"
  LocalizedText AvailableUpdateLocalizedText;  // "available_update_localized_text", omitted when empty
  std::string AvailableDownloadURL;            // "available_download_url", omitted when empty
  std::string RequiredVersion;                 // "required_version", omitted when empty
  LocalizedText RequiredUpdateLocalizedText;   // "required_update_localized_text", omitted when empty
  std::string RequiredDownloadURL;             // "required_download_url", omitted when empty
  std::string DownloadURL;                     // "download_url"; also marks a present update block
  // Lower-case hexadecimal SHA-256 of the archive named by the optional and
  // the forced offer; when set, the download must match it before anything
  // is unpacked.
  std::string AvailableSHA256;                 // "available_sha256", omitted when empty
  std::string RequiredSHA256;                  // "required_sha256", omitted when empty

  TAVRIO_RECORD(UpdateInfo);
};

struct Connection {
  std::string Title;                                  // "title"
  std::optional<LocalizedText> LocalizedTitle;        // "localized_title", null when absent
  std::string RelativePath;                           // "relative_path"
  std::string RelativePathVLESS;                      // "relative_path_vless", omitted when empty
  std::string KeyType;                                // "key_type", compared exactly
  std::string VPNType;                                // "vpn_type", omitted when empty; empty means "awg"
  bool IsLocalRoutingAvailable = false;               // "is_local_routing_available"
  std::optional<std::string> LocalRoutingLink;        // "local_routing_link", null when absent

  // True when the normalised VPNType is "vless".
  bool IsVLESS() const;

  TAVRIO_RECORD(Connection);
};

inline constexpr const char* kDefaultAWGPath = "client-api/v1/download-awg-key";

struct AppConfig {
  std::string ProductName;                     // "product_name"
  std::string APIBaseURL;                      // "api_base_url"
  std::string SupportLink;                     // "support_link"
  std::string SupportEmail;                    // "support_email", omitted when empty
  bool IsChangeServerEnabled = false;          // "is_change_server_enabled"
  bool IsInviteCodeOnLoginEnabled = false;     // "is_invite_code_on_login_enabled"
  std::string SupportChatURL;                  // "support_chat_url"
  std::string TelegramChannelLink;             // "telegram_channel_link", omitted when empty
  std::string ReplacedPaymentLink;             // "replaced_payment_link", omitted when empty
  std::string ProfileBotLink;                  // "profile_bot_link", omitted when empty
  config::UpdateInfo UpdateInfo;               // "update_info"
  std::vector<Connection> Connections;         // "connections"
  std::vector<models::Setting> Settings;       // "settings", omitted when empty
  bool IsBackgroundConfigRefreshEnabled = false;  // "is_background_config_refresh_enabled", omitted when false
  int64_t ConfigRefreshIntervalMinutes = 0;    // "config_refresh_interval_minutes", omitted when zero
  // The exact text this record was decoded from (never serialised).
  std::string RawJSON;

  // Download path for AWG keys: the first connection whose trimmed KeyType is
  // the product key and whose trimmed RelativePath is not empty, else the
  // first with a non-empty path, else the default; leading "/" removed.
  std::string AWGRelativePath() const;
  // First connection whose KeyType equals keyType byte for byte.
  std::optional<Connection> ConnectionByKeyType(const std::string& keyType) const;
  bool HasVPNType(const std::string& vpnType) const;
  std::optional<models::Setting> FindSetting(const std::string& key) const;
  bool HasSetting(const std::string& key) const;

  TAVRIO_RECORD(AppConfig);
};

// Surrounding white space removed, lower case.
std::string normalizedVPNType(const std::string& text);

}  // namespace tavrio::config
