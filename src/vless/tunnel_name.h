// The VLESS tunnel's interface name and the proxy core's home folder, both
// derived from the product name.
#pragma once

#include <string>

namespace tavrio::vless {

// As the AWG name but "mihomo" when nothing is left and "-vless" appended:
// "tavrio" gives "tavrio-vless", "" gives "mihomo-vless".
std::string sanitizeTunnelName(const std::string& productName);

// <base>/<productName as given>/mihomo, where base is the per-user local
// state folder ($XDG_STATE_HOME, else ~/.local/state), or "mihomo-home" in the
// temporary folder when neither is known.
std::string mihomoHomeDir(const std::string& productName);
// The same over an explicit base ("" selects the temporary-folder fallback).
std::string mihomoHomeDir(const std::string& productName, const std::string& localBase);

}  // namespace tavrio::vless
