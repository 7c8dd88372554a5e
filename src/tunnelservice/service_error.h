// The tunnel runner's numeric exit codes and their texts, in the shape of a
// service's specific exit codes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::services {

// Numbers are fixed: they are the runner's exit codes. 12, 13 and 15 are
// not assigned: no step of the runner fails that way.
enum class ServiceError : uint32_t {
  Success = 0,
  RingloggerOpen = 1,
  LoadConfiguration = 2,
  CreateTunDevice = 3,
  UAPIListen = 4,
  DNSLookup = 5,
  Firewall = 6,
  DeviceSetConfig = 7,
  BindSocketsToDefaultRoutes = 8,
  SetNetConfig = 9,
  DetermineExecutablePath = 10,
  TrackTunnels = 11,
  RunScript = 14,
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
tavrio::Error CombineErrors(const tavrio::Error& err, ServiceError code);

}  // namespace tavrio::services
