// Whether the tunnel's datagrams fit the link they leave through. An AWG
// data datagram carries a tunnel packet of up to MTU bytes plus the
// transport header and tag (32), the S4 prefix, Salamander's header and
// padding (up to 60) and the outer UDP and IP headers (28 for IPv4, 48 for
// IPv6). Datagrams that do not fit are fragmented by the kernel (see the
// Linux bind), which works but costs; these lines tell the user why and
// which MTU would avoid it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conf/config.h"

namespace tavrio::tunnelservice {

// The largest tunnel MTU whose data datagrams fit a link of `linkMTU` bytes
// (0 when none does).
uint32_t LargestFittingMTU(const conf::Interface& in, int family, uint32_t linkMTU);

// The lines to log once at start for datagrams of `family` leaving through
// interface `linkName` of MTU `linkMTU`; empty when everything fits.
//   "MTU %d with S4 %d and Salamander %s needs datagrams of up to %d bytes,
//    more than interface %s carries (MTU %d): they leave fragmented; the
//    largest MTU that fits is %d"
//   "Special and junk datagrams of up to %d bytes exceed interface %s
//    (MTU %d): they leave fragmented"
std::vector<std::string> PathMTUWarnings(const conf::Interface& in, int family, const std::string& linkName,
                                         uint32_t linkMTU);

}  // namespace tavrio::tunnelservice
