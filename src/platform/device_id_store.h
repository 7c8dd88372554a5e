// Where the device identifier of a product is kept for the current user:
// on Windows the string value "HWID" of the registry key
// HKEY_CURRENT_USER\SOFTWARE\<product>; on Linux the file
// "<ConfigHome>/<product>/hwid" (mode 0600).
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::platform {

// Payload of the error LoadDeviceId returns when no identifier is stored.
struct DeviceIdNotFound {};

// The stored identifier as it was saved (it may be empty). Fails with a
// DeviceIdNotFound payload when there is none.
[[nodiscard]] Result<std::string> LoadDeviceId(const std::string& productName);
// Stores `id`, creating the key (the folder) when needed.
[[nodiscard]] Status SaveDeviceId(const std::string& productName, const std::string& id);
// Deletes the identity key (the file, and the product's folder when that is
// then empty). A key that does not exist counts as success.
[[nodiscard]] Status RemoveDeviceIdKey(const std::string& productName);

}  // namespace tavrio::platform
