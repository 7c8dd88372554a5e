// The contract every tunnel kind implements, so the application object can
// switch between kinds without knowing their insides.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnel/status.h"

namespace tavrio::tunnel {

// Thread-safe: every operation may be called from any task. Implementations
// serialise Connect and Disconnect behind their own lock.
class Manager {
 public:
  virtual ~Manager() = default;
  // Brings the tunnel up with the whole configuration text; returns when the
  // tunnel is up or has failed. On a running tunnel the new text takes effect.
  [[nodiscard]] virtual tavrio::Status Connect(const Context& ctx, const std::string& configText) = 0;
  // Brings the tunnel down; idempotent.
  [[nodiscard]] virtual tavrio::Status Disconnect(const Context& ctx) = 0;
  [[nodiscard]] virtual Result<Status> GetStatus(const Context& ctx) = 0;
  // True exactly when GetStatus yields StatusConnected.
  [[nodiscard]] virtual Result<bool> IsConnected(const Context& ctx) = 0;
  // The interface index of the tunnel's own device; 0 when unknown or down.
  virtual uint32_t TunnelInterfaceIndex() = 0;
};

}  // namespace tavrio::tunnel
