// The device identifier: a random version-4 UUID created once and kept in
// the user's configuration folder ("<config>/<product>/hwid", mode 0600) until
// the uninstaller removes it. It is sent with every backend request.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::system {

// The stored identifier, or a new one that is stored (a storing failure is
// ignored, so each call then returns a fresh identifier). Never fails.
std::string GenerateHWID(const std::string& productName);
Result<std::string> loadHWID(const std::string& productName);
Status saveHWID(const std::string& id, const std::string& productName);
// Deletes the stored identifier; a missing one counts as success.
Status RemoveHWIDKey(const std::string& productName);
// True for "does not exist" errors.
bool isNotFound(const Error& err);

// A version-4 UUID from the system's secure random source, lower-case.
std::string NewUUID();

}  // namespace tavrio::system
