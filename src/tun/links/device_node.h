// The TUN character device node that every tunnel opens.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::tun {

inline constexpr const char* kTunDevicePath = "/dev/net/tun";

// Makes sure the TUN device node exists (character device 10:200), creating
// it (and its folder) when missing — which needs privileges. Returns its path.
[[nodiscard]] Result<std::string> EnsureDeviceNode();
[[nodiscard]] Result<std::string> EnsureDeviceNode(const std::string& path);

}  // namespace tavrio::tun
