/*
 * Derives the interface name through the shared tunnel-name helper and builds the home folder path
 * from the product name.
 */
#include "vless/tunnel_name.h"

#include <cstdlib>

#include "platform/paths.h"
#include "tunnel/tunnel_name.h"

namespace tavrio::vless {

std::string sanitizeTunnelName(const std::string& productName) {
  return tunnel::SanitizeTunnelName(productName, "mihomo", "-vless");
}

std::string mihomoHomeDir(const std::string& productName, const std::string& localBase) {
  const std::string base = localBase.empty() ? platform::TempDir() + "/mihomo-home" : localBase;
  return base + "/" + productName + "/mihomo";
}

std::string mihomoHomeDir(const std::string& productName) {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative XDG_STATE_HOME does not count. Without a home folder either, the empty base selects
  // the temporary folder.
  const bool known = (state && state[0] == '/') || !platform::HomeDir().empty();
  return mihomoHomeDir(productName, known ? platform::StateHome() : "");
}

}  // namespace tavrio::vless
