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

bool isTransientAdapterError(const Error& err) {
  if (!err) return false;
  std::string t = err.Text();
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kFragments[] = {
      "wintun",
      "create tun",
      "creating interface",
      "adapter",
      "problem code",
      "0x1f",
      "timed out waiting for device query",
      "the system cannot find the file specified",
      "the system cannot find the path specified",
      "cannot find the file",
      "cannot find the path",
  };
  for (const char* f : kFragments) {
    if (t.find(f) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tavrio::awg
