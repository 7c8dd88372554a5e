// YAML configuration documents read into the same JSON values the JSON
// reader gives, so one set of section parsers serves both forms.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/error.h"
#include "base/json_parse.h"

namespace tavrio::proxycore::config {

// Limits of one document: nesting like every outside JSON, and the number of
// values after aliases are expanded (an alias copies its anchor's value, so
// a few lines can otherwise stand for billions of values).
inline constexpr int kMaxYAMLDepth = maxJSONDepth;
inline constexpr size_t kMaxYAMLValues = 1 << 20;

// Reads the first YAML document of `text`. Plain scalars become booleans
// (true/false in any of YAML's three spellings), null (~, null, empty) or
// whole numbers when they read as such, else texts; quoted scalars are always
// texts. Merge keys ("<<") copy the members of the named map(s) that the map
// does not set itself. Mapping keys must be scalars and unique. Errors name
// the line. Never throws.
[[nodiscard]] Result<nlohmann::json> ReadYAML(std::string_view text);

}  // namespace tavrio::proxycore::config
