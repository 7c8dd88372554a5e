// The manager of a tunnel kind this build does not contain. It lets the
// application hold a manager for every kind while only some can run.
#pragma once

#include <string>

#include "tunnel/manager.h"

namespace tavrio::tunnel {

// Connect always fails with "<Kind> is not available in this build"; no
// tunnel of this kind can ever run, so Disconnect has nothing to undo and
// succeeds, the status stays "disconnected" and the interface index 0.
class UnavailableManager final : public Manager {
 public:
  // `kind` as users know it, for example "VLESS".
  explicit UnavailableManager(std::string kind) : kind_(std::move(kind)) {}

  tavrio::Status Connect(const Context&, const std::string&) override {
    return Error(kind_ + " is not available in this build");
  }
  tavrio::Status Disconnect(const Context&) override { return OK(); }
  Result<Status> GetStatus(const Context&) override { return Status(StatusDisconnected); }
  Result<bool> IsConnected(const Context&) override { return false; }
  uint32_t TunnelInterfaceIndex() override { return 0; }

 private:
  std::string kind_;
};

}  // namespace tavrio::tunnel
