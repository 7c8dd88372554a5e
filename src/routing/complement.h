// The IPv4 space that should go through the tunnel when domestic prefixes
// stay outside it.
#pragma once

#include <array>
#include <vector>

#include "routing/prefix.h"

namespace tavrio::routing {

// Ranges never sent into the tunnel this way: this-network, private,
// shared, loopback, link-local, multicast and reserved space.
extern const std::array<Prefix, 9> kReservedRanges;

// 0.0.0.0/0 without kReservedRanges and without `prefixes` (host bits
// ignored), as the minimal prefix list in ascending address order.
std::vector<Prefix> Complement(const std::vector<Prefix>& prefixes);

}  // namespace tavrio::routing
