/*
 * Builds the fixed header table on the first call and returns a reference to that same table
 * afterwards.
 */
#include "shell/common/page_headers.h"

namespace tavrio::shell {

const std::vector<std::pair<std::string_view, std::string_view>>& PageHeaders() {
  // Initialisation of a local static is thread-safe, so first calls may overlap.
  static const std::vector<std::pair<std::string_view, std::string_view>> headers = {
      {"Content-Security-Policy", contentSecurityPolicy},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  };
  return headers;
}

}  // namespace tavrio::shell
