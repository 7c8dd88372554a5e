// The small map of facts the support screen shows.
#pragma once

#include <map>
#include <string>

#include "core/storage/storage.h"

namespace tavrio::system {

// Keys "public_request_id" (from the stored user data, empty without a store
// or a stored user), "device_id" (GenerateHWID), "client_ip" and "server_ip"
// (as given). Never fails.
std::map<std::string, std::string> GetSystemInfo(storage::Storage* store, const std::string& productName,
                                                 const std::string& clientIP, const std::string& serverIP);

}  // namespace tavrio::system
