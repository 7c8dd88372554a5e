// Interface names derived from the product name, shared by the tunnel kinds.
#pragma once

#include <string>

#include "base/strings.h"

namespace tavrio::tunnel {

// Trimmed, lower-cased, only a-z 0-9 - _ kept (`fallback` when nothing is
// left), then `suffix` appended: ("Tavrio", "awg", "-tunnel") gives
// "tavrio-tunnel", ("", "mihomo", "-vless") gives "mihomo-vless".
inline std::string SanitizeTunnelName(const std::string& productName, const std::string& fallback,
                                      const std::string& suffix) {
  std::string kept;
  for (unsigned char c : strings::TrimSpace(productName)) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
      kept.push_back(static_cast<char>(c));
  }
  if (kept.empty()) kept = fallback;
  return kept + suffix;
}

}  // namespace tavrio::tunnel
