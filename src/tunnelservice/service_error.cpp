#include "tunnelservice/service_error.h"

namespace tavrio::services {

std::string ErrorText(uint32_t code) {
  switch (code) {
    case ErrorSuccess: return "No error";
    case ErrorRingloggerOpen: return "Unable to open log file";
    case ErrorLoadConfiguration: return "Unable to load configuration from path";
    case ErrorCreateWintun: return "Unable to create Wintun interface";
    case ErrorUAPIListen: return "Unable to listen on named pipe";
    case ErrorDNSLookup: return "Unable to resolve one or more DNS hostname endpoints";
    case ErrorFirewall: return "Unable to enable firewall rules";
    case ErrorDeviceSetConfig: return "Unable to set device configuration";
    case ErrorBindSocketsToDefaultRoutes: return "Unable to bind sockets to default route";
    case ErrorSetNetConfig: return "Unable to set interface addresses, routes, dns, and/or interface settings";
    case ErrorDetermineExecutablePath: return "Unable to determine path of running executable";
    case ErrorTrackTunnels: return "Unable to track existing tunnels";
    case ErrorEnumerateSessions: return "Unable to enumerate current sessions";
    case ErrorDropPrivileges: return "Unable to drop privileges";
    case ErrorRunScript: return "An error occurred while running a configuration script command";
    case ErrorWin32: return "An internal Windows error has occurred";
    default: return "An unknown error has occurred";
  }
}

tavrio::Error CombineErrors(const tavrio::Error& err, uint32_t code) {
  if (code == ErrorSuccess) return err;
  if (!err) return tavrio::Error::WithPayload(ErrorText(code), ServiceCode{code});
  return tavrio::Error::Wrap(ErrorText(code), err);
}

}  // namespace tavrio::services
