/*
 * Converts the stored preferences and the connect options to and from JSON, leaving empty strings
 * and an empty map out of the output. Default preferences are thus written as {}, which reads back
 * as an equal record.
 */
#include "core/models/preferences.h"

namespace tavrio::models {

Result<Preferences> Preferences::FromJSON(const Json& v) {
  Preferences p;
  Reader r(v, "models.Preferences");
  r.Str("selected_key_type", p.SelectedKeyType);
  r.Str("selected_iso_country_code", p.SelectedISOCountryCode);
  // Keys are not checked against a known set, so unfamiliar settings survive a read and a write.
  r.StrMap("setting_values", p.SettingValues);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return p;
}

OrderedJson Preferences::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  if (!SelectedKeyType.empty()) j["selected_key_type"] = SelectedKeyType;
  if (!SelectedISOCountryCode.empty()) j["selected_iso_country_code"] = SelectedISOCountryCode;
  if (!SettingValues.empty()) {
    OrderedJson m = OrderedJson::object();
    for (const auto& [k, val] : SettingValues) m[k] = val;  // std::map: ascending keys
    j["setting_values"] = std::move(m);
  }
  return j;
}

Result<ConnectOptions> ConnectOptions::FromJSON(const Json& v) {
  ConnectOptions o;
  Reader r(v, "models.ConnectOptions");
  r.Bool("local_route", o.LocalRoute);
  // Any string is accepted here; a caller that needs a known type must check it.
  r.Str("vpn_type", o.VPNType);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return o;
}

OrderedJson ConnectOptions::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["local_route"] = LocalRoute;
  if (!VPNType.empty()) j["vpn_type"] = VPNType;
  return j;
}

}  // namespace tavrio::models
