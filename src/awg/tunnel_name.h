// The tunnel name derived from the product name, and which start failures are
// worth another attempt.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::awg {

// Trimmed, lower-cased, only a-z 0-9 - _ kept ("awg" when nothing is left),
// then "-tunnel" appended: "Tavrio" gives "tavrio-tunnel", "" gives "awg-tunnel".
std::string sanitizeTunnelName(const std::string& productName);

// Whether a start failure names the adapter layer (its text, lower-cased,
// contains "wintun", "create tun", "creating interface", "adapter", ...).
// No error is not transient.
bool isTransientAdapterError(const Error& err);

}  // namespace tavrio::awg
