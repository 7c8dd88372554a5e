// Prefixes as their text forms, for comparing lists in tests.
#pragma once

#include <string>
#include <vector>

#include "routing/prefix.h"

namespace tavrio::routing {

inline std::vector<std::string> texts(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

}  // namespace tavrio::routing
