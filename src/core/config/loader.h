// Loading the application configuration at start-up. Never fails: the
// mirrors are tried in order (with "AWG_CONFIG_URL" in front when set), 5
// seconds each, and when none answers the built-in default for the product
// is used.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "core/config/app_config.h"

namespace tavrio::config {

// The process-wide table of built-in rows, by product key.
const std::map<std::string, AppConfig>& BuiltinDefaults();

// The three mirror addresses of the product's "desktop/config.json" and the
// built-in default record (the minimal record with its RawJSON when the
// product's row has neither connections nor an API base address).
std::pair<std::vector<std::string>, AppConfig> buildSources(const std::string& productName);

// One source: 200 required, the body decoded; RawJSON holds the body text.
[[nodiscard]] Result<AppConfig> fetchFromSource(const Context& ctx, const std::string& address);

AppConfig LoadAppConfig(const Context& ctx, const std::string& productName);

}  // namespace tavrio::config
