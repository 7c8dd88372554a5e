/*
 * Decides for one socket whether it is pinned, left to the system's routing or refused.
 */
#include "core/bypass/socket_setup.h"

#include "base/log.h"
#include "netcfg/socket_binder.h"

namespace tavrio::bypass {

Status SetUpSocket(int fd, const InterfaceIndexFunc& indexes) {
  // A missing function counts as (0, 0), which leaves the socket to the system's routing.
  const auto [bypassIndex, tunnelIndex] = indexes ? indexes() : std::pair<uint32_t, uint32_t>{0, 0};
  if (bypassIndex != 0) {
    if (auto st = netcfg::BindSocketToDevice(fd, bypassIndex); !st) {
      log::Logf("[bypass] SetsockoptInt(IP_UNICAST_IF, {}) failed: {}", bypassIndex, st.error().Text());
      return st;
    }
    return OK();
  }
  if (tunnelIndex == 0) return OK();
  return Error("bypass: no physical default route while tunnel is up");
}

}  // namespace tavrio::bypass
