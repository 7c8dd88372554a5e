// The tunnel name derived from the product name.
#pragma once

#include <string>

namespace tavrio::awg {

// Trimmed, lower-cased, only a-z 0-9 - _ kept ("awg" when nothing is left),
// then "-tunnel" appended: "Tavrio" gives "tavrio-tunnel", "" gives "awg-tunnel".
std::string sanitizeTunnelName(const std::string& productName);

}  // namespace tavrio::awg
