// Watches one network interface through an rtnetlink socket subscribed to
// link notifications (RTMGRP_LINK) and turns them into tun::Event bits:
// administrative up/down changes and MTU changes.
//
// Not thread-safe: one thread calls Next at a time.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavrio::tun::linux_impl {

class LinkMonitor {
 public:
  LinkMonitor() = default;
  LinkMonitor(const LinkMonitor&) = delete;
  LinkMonitor& operator=(const LinkMonitor&) = delete;

  // Subscribes and records the interface's current state (up flag and MTU)
  // as the baseline later changes are measured against.
  [[nodiscard]] Status Open(uint32_t ifindex, bool up, int mtu);

  // Blocks until the interface's state differs from the last one reported
  // and returns the event bits, or until `wakeFd` becomes readable (then an
  // error carrying tun::ClosedError). A deleted interface reports EventDown
  // once.
  [[nodiscard]] Result<uint32_t> Next(int wakeFd);

 private:
  // Applies one state observation; returns the bits that changed.
  uint32_t observe(bool up, int mtu);
  // Re-reads the state after lost notifications (socket overrun).
  Result<uint32_t> resync();

  UniqueFd fd_;
  uint32_t ifindex_ = 0;
  bool up_ = false;
  int mtu_ = 0;
  bool gone_ = false;
};

}  // namespace tavrio::tun::linux_impl
