// A user-settable option declared by the remote configuration.
#pragma once

#include <string>
#include <vector>

#include "core/models/json_io.h"

namespace tavrio::models {

using SettingKey = std::string;
using SettingType = std::string;

inline constexpr const char* kSettingTypeSelect = "select";
inline constexpr const char* kSettingTypeToggle = "toggle";

struct SelectOption {
  std::string Label;  // "label", shown
  std::string Value;  // "value", stored

  TAVRIO_RECORD(SelectOption);
};

struct Setting {
  SettingKey Key;                          // "key"
  SettingType Type;                        // "type"
  std::string Title;                       // "title"
  std::string Description;                 // "description", omitted when empty
  std::string DefaultValue;                // "default_value"
  std::vector<SelectOption> SelectOptions;  // "select_options", omitted when empty

  // "select": one of the option values, byte for byte. "toggle": one of the
  // standard boolean spellings (1 t T TRUE true True 0 f F FALSE false False).
  // Any other type accepts nothing.
  bool IsValidValue(const std::string& value) const;

  TAVRIO_RECORD(Setting);
};

}  // namespace tavrio::models
