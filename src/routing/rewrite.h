// Rewrites the AllowedIPs lines of a tunnel configuration text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "routing/prefix.h"

namespace tavrio::routing {

struct RewriteOptions {
  std::vector<Prefix> V4Prefixes;  // required, non-empty
  bool IPv6CatchAll = false;       // also allow ::/0
  int ChunkSize = 0;               // prefixes per AllowedIPs line; <= 0 means 200
};

// Replaces the AllowedIPs lines of every [Peer] section by lines listing
// V4Prefixes (and ::/0 when asked), placed right after the section header;
// everything else is copied, headers trimmed. Errors: "no V4Prefixes given",
// "no [Peer] section found in config".
[[nodiscard]] Result<std::string> RewriteAllowedIPs(std::string_view configText,
                                                    const RewriteOptions& options);

}  // namespace tavrio::routing
