// Asking the user a yes/no question outside the application's window (the
// uninstaller runs before any window exists).
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavrio::platform {

class Confirmer {
 public:
  virtual ~Confirmer() = default;
  // True when the user answers yes, false for no (or closing the question).
  // Fails when the question cannot be shown at all.
  [[nodiscard]] virtual Result<bool> Confirm(const std::string& title, const std::string& question) = 0;
};

// Asks on a terminal: writes the question to `outFd` and reads one line from
// `inFd`; "y", "yes", "д" or "да" (any letter case) confirm, anything else,
// including the end of input, declines.
std::unique_ptr<Confirmer> NewTerminalConfirmer(int inFd, int outFd);

}  // namespace tavrio::platform
