// What the default-route monitor needs of the tunnel's UDP transport: pin its
// sockets of one family to an interface. With `blackhole` set and index 0 the
// transport sends nothing on that family (rather than loop into the tunnel).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace tavrio::netcfg {

class SocketBinder {
 public:
  virtual ~SocketBinder() = default;
  [[nodiscard]] virtual Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) = 0;
  [[nodiscard]] virtual Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) = 0;
};

// Pins one socket to an interface (SO_BINDTODEVICE); index 0 removes the pin.
[[nodiscard]] Status BindSocketToDevice(int fd, uint32_t ifindex);

}  // namespace tavrio::netcfg
