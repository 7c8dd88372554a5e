/*
 * Looks a method up by name and turns both a missing binding and a thrown std::exception into an
 * error value.
 */
#include "shell/common/dispatch.h"

#include <exception>

#include "base/gofmt.h"

namespace tavrio::shell {

Result<nlohmann::json> Dispatch(const core::Bindings& bindings, const std::string& method,
                                const nlohmann::json& args) {
  auto it = bindings.find(method);
  // An empty handler counts as unknown.
  if (it == bindings.end() || !it->second) return Error("unknown method " + gofmt::Quote(method));
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Error(method + ": " + e.what());
  }
}

}  // namespace tavrio::shell
