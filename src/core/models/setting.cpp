/*
 * Judges whether a text is acceptable for a setting, and converts settings and their select
 * options to and from JSON. Reading goes field by field through a Reader whose outcome is checked
 * once, at Done, so a failure returns the error and not a half-filled record. Reading does not
 * check DefaultValue against the type; IsValidValue is a separate step for the caller.
 */
#include "core/models/setting.h"

#include <array>

namespace tavrio::models {

bool Setting::IsValidValue(const std::string& value) const {
  if (Type == kSettingTypeSelect) {
    for (const auto& o : SelectOptions) {
      // Compares with the stored Value, not the shown Label; with no options, every value is
      // refused.
      if (o.Value == value) return true;
    }
    return false;
  }
  if (Type == kSettingTypeToggle) {
    static constexpr std::array<const char*, 12> kBools = {"1", "t", "T", "TRUE", "true", "True",
                                                           "0", "f", "F", "FALSE", "false", "False"};
    for (const char* b : kBools) {
      // value is a std::string, so this compares characters, not pointers: "True" passes, "tRUE"
      // does not.
      if (value == b) return true;
    }
    return false;
  }
  return false;
}

Result<SelectOption> SelectOption::FromJSON(const Json& v) {
  SelectOption o;
  Reader r(v, "models.SelectOption");
  r.Str("label", o.Label);
  r.Str("value", o.Value);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return o;
}

OrderedJson SelectOption::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["label"] = Label;
  j["value"] = Value;
  return j;
}

Result<Setting> Setting::FromJSON(const Json& v) {
  Setting s;
  Reader r(v, "models.Setting");
  r.Str("key", s.Key);
  r.Str("type", s.Type);
  r.Str("title", s.Title);
  r.Str("description", s.Description);
  r.Str("default_value", s.DefaultValue);
  r.List("select_options", s.SelectOptions);
  if (auto st = r.Done(); !st.ok()) return st.error();
  return s;
}

OrderedJson Setting::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["key"] = Key;
  j["type"] = Type;
  j["title"] = Title;
  if (!Description.empty()) j["description"] = Description;
  j["default_value"] = DefaultValue;
  if (!SelectOptions.empty()) j["select_options"] = ListToJSON(SelectOptions);
  return j;
}

}  // namespace tavrio::models
