/*
 * Gathers four facts into a map, with all four keys set whatever fails. Building it can have a
 * side effect: GenerateHWID creates and tries to store an identifier when none is found.
 */
#include "core/system/system_info.h"

#include "core/system/hwid.h"

namespace tavrio::system {

std::map<std::string, std::string> GetSystemInfo(storage::Storage* store, const std::string& productName,
                                                 const std::string& clientIP, const std::string& serverIP) {
  std::map<std::string, std::string> info;
  std::string id;
  if (store) {
    auto u = store->Load();
    // A failed load and a missing user both leave the id empty.
    if (u.ok() && *u) id = (*u)->PublicRequestID;
  }
  info["public_request_id"] = id;
  info["device_id"] = GenerateHWID(productName);
  info["client_ip"] = clientIP;
  info["server_ip"] = serverIP;
  return info;
}

}  // namespace tavrio::system
