#include "awg/tunnel_name.h"

#include <algorithm>
#include <cctype>

namespace tavrio::awg {

std::string sanitizeTunnelName(const std::string& productName) {
  size_t b = productName.find_first_not_of(" \t\r\n\v\f");
  size_t e = productName.find_last_not_of(" \t\r\n\v\f");
  std::string s = b == std::string::npos ? "" : productName.substr(b, e - b + 1);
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
