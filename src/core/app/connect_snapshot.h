// The parameters of the last successful connect, as the configuration
// watcher compares them.
#pragma once

#include <string>

namespace tavrio::core {

struct connectSnapshot {
  struct options {
    bool LocalRoute = false;
    std::string VPNType;  // the resolved tunnel kind, "awg" or "vless"
    bool operator==(const options&) const = default;
  };

  bool Valid = false;  // true after a successful connect
  std::string PublicRequestID;
  std::string KeyType;
  std::string ISOCountryCode;
  options Options;

  // Field by field; all fields equal means equal.
  bool operator==(const connectSnapshot&) const = default;
};

}  // namespace tavrio::core
