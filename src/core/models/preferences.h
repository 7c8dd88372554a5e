// The user's local choices, and the options the UI passes with a connect.
#pragma once

#include <map>
#include <string>

#include "core/models/json_io.h"

namespace tavrio::models {

struct Preferences {
  std::string SelectedKeyType;         // "selected_key_type", omitted when empty
  std::string SelectedISOCountryCode;  // "selected_iso_country_code", omitted when empty
  // "setting_values": setting key -> value, written in ascending key order,
  // omitted when empty.
  std::map<std::string, std::string> SettingValues;

  TAVRIO_RECORD(Preferences);
};

struct ConnectOptions {
  bool LocalRoute = false;  // "local_route"
  std::string VPNType;      // "vpn_type", omitted when empty ("awg" or "vless")

  TAVRIO_RECORD(ConnectOptions);
};

}  // namespace tavrio::models
