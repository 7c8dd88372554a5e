#include "awg/tunnel_name.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tavrio::awg {

std::string sanitizeTunnelName(const std::string& productName) {
  std::string s(strings::TrimSpace(productName));
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s.empty()) s = "awg";
  std::string kept;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') kept.push_back(static_cast<char>(c));
  }
  if (kept.empty()) kept = "awg";
  return kept + "-tunnel";
}

}  // namespace tavrio::awg
