// The IPv4 space a tunnel configuration itself needs inside the tunnel.
#pragma once

#include <string_view>
#include <vector>

#include "routing/prefix.h"

namespace tavrio::routing {

// The networks of the [Interface] section's IPv4 addresses (an "Address" of
// 10.66.0.2/24 gives 10.66.0.0/24) and its IPv4 DNS servers as /32, in text
// order. Host names, IPv6 entries and malformed entries are skipped. The
// local route keeps these inside the tunnel: they usually lie in private
// space, which the complement of the domestic list leaves out, and the
// tunnel's own subnet and resolver are unreachable anywhere else.
std::vector<Prefix> TunnelOwnPrefixes(std::string_view configText);

}  // namespace tavrio::routing
