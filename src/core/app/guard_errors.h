// The texts with which methods answer while a service they need is missing.
#pragma once

#include "base/error.h"

namespace tavrio::core {

inline Error errAPIClientNotInitialized() { return Error("API client is not initialized"); }
inline Error errTunnelManagersNotInitialized() { return Error("tunnel managers are not initialized"); }
inline Error errTunnelManagerNotInitialized() { return Error("tunnel manager is not initialized"); }
inline Error errStorageNotInitialized() { return Error("storage is not initialized"); }

}  // namespace tavrio::core
