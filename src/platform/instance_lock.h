// A lock that at most one process of this user holds per name: the first
// instance of the program holds it for as long as it runs.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace tavrio::platform {

class InstanceLock {
 public:
  virtual ~InstanceLock() = default;  // releases the lock
};

// Takes the lock `name` (letters, digits, '-', '_' and '.'). Returns the held
// lock, nullptr when another holder has it (another process, or another
// holder in this one), or an error when it cannot be tried. `dir` is the
// private folder for "<name>.lock" where the system locks files (Linux: a
// lock file that the holder removes while still holding it, so a later
// process never locks a file that is on its way out); Windows uses a named
// mutex of the user's session and no file.
[[nodiscard]] Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& dir,
                                                                        const std::string& name);

}  // namespace tavrio::platform
