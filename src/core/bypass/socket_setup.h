// The pinning every socket of the tunnel-bypassing client goes through.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "base/error.h"

namespace tavrio::bypass {

// (bypass interface index B, tunnel interface index T); B = 0: no physical
// default route was found, T = 0: no tunnel interface. Asked anew for every
// socket.
using InterfaceIndexFunc = std::function<std::pair<uint32_t, uint32_t>()>;

// Run after the socket exists and before it connects. B != 0: the socket is
// bound to interface B (SO_BINDTODEVICE), a failure is logged and returned.
// B = 0 and T = 0: left to the system's routing. B = 0 and T != 0: fails
// with "bypass: no physical default route while tunnel is up", so nothing
// falls into the tunnel.
[[nodiscard]] Status SetUpSocket(int fd, const InterfaceIndexFunc& indexes);

}  // namespace tavrio::bypass
