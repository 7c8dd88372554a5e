/*
 * Builds the tunnel name through the shared sanitizer, passing "awg" and "-tunnel".
 */
#include "awg/tunnel_name.h"

#include "tunnel/tunnel_name.h"

namespace tavrio::awg {

std::string sanitizeTunnelName(const std::string& productName) {
  return tunnel::SanitizeTunnelName(productName, "awg", "-tunnel");
}

}  // namespace tavrio::awg
