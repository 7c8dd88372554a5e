// The device identifier: a random version-4 UUID created once and kept for
// the user (platform/device_id_store.h: the registry on Windows, a 0600 file
// in the configuration folder on Linux) until the uninstaller removes it. It
// is sent with every backend request.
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
// True for "does not exist" errors (no identifier stored).
bool isNotFound(const Error& err);

// A version-4 UUID from the system's secure random source, lower-case.
std::string NewUUID();

}  // namespace tavrio::system
