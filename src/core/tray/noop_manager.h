// The tray where no system tray can exist (no session bus, headless runs).
#pragma once

#include "core/tray/manager.h"

namespace tavrio::tray {

class NoopManager : public Manager {
 public:
  void Start(Deps) override {}
  void Stop() override {}
  bool Shown() const override { return false; }
};

}  // namespace tavrio::tray
