// The tunnel runner's numeric exit codes and their texts, in the shape of a
// service's specific exit codes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::services {

enum Error : uint32_t {
  ErrorSuccess = 0,
  ErrorRingloggerOpen = 1,
  ErrorLoadConfiguration = 2,
  ErrorCreateWintun = 3,
  ErrorUAPIListen = 4,
  ErrorDNSLookup = 5,
  ErrorFirewall = 6,
  ErrorDeviceSetConfig = 7,
  ErrorBindSocketsToDefaultRoutes = 8,
  ErrorSetNetConfig = 9,
  ErrorDetermineExecutablePath = 10,
  ErrorTrackTunnels = 11,
  ErrorEnumerateSessions = 12,
  ErrorDropPrivileges = 13,
  ErrorRunScript = 14,
  ErrorWin32 = 15,
};

// "No error", "Unable to load configuration from path", ...; other values
// give "An unknown error has occurred".
std::string ErrorText(uint32_t code);

// Payload of the error a runner posts when it ends with a non-zero exit
// code: the code, and whether it is one of the codes above (else a system
// error number).
struct ServiceCode {
  uint32_t code = 0;
  bool serviceSpecific = true;
};

// Code 0 gives `err` unchanged; no `err` gives the code's text as an error
// (carrying ServiceCode); otherwise "<code text>: <err>".
tavrio::Error CombineErrors(const tavrio::Error& err, uint32_t code);

}  // namespace tavrio::services
