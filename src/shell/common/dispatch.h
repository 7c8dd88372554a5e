// Calls a bound method by name: the one path by which every shell hands a
// page's call to the application object.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/shell/window_shell.h"

namespace tavrio::shell {

// The method's result, its error, or "unknown method %q" when no method of
// that name is bound. Never throws.
[[nodiscard]] Result<nlohmann::json> Dispatch(const core::Bindings& bindings, const std::string& method,
                                              const nlohmann::json& args);

}  // namespace tavrio::shell
