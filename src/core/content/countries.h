// The country list from the remote-content mirrors, with a built-in row per
// product as the last resort. Never fails; nothing is cached.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/models/envelopes.h"

namespace tavrio::countries {

// Built-in lists by product key (a product without a row gets an empty list).
const std::map<std::string, std::vector<models::Country>>& BuiltinCountries();

// One mirror's "country-list.json": {"countries": [...]}; a missing list is empty.
[[nodiscard]] Result<std::vector<models::Country>> fetchFromSource(const Context& ctx, const std::string& address);

std::vector<models::Country> LoadCountries(const Context& ctx, const std::string& productName);

}  // namespace tavrio::countries
