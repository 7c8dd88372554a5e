/*
 * Maps the runner's exit codes to texts and joins such a text with the error that caused the exit.
 * The runner's clean-up calls CombineErrors on every exit, so the Success case has to pass an
 * empty error through untouched.
 */
#include "tunnelservice/service_error.h"

namespace tavrio::services {

std::string ErrorText(uint32_t code) {
  // The cast is defined for any number because the enum has a fixed underlying type; unassigned
  // codes such as 12 reach the default.
  switch (static_cast<ServiceError>(code)) {
    case ServiceError::Success: return "No error";
    case ServiceError::RingloggerOpen: return "Unable to open log file";
    case ServiceError::LoadConfiguration: return "Unable to load configuration from path";
    case ServiceError::CreateTunDevice: return "Unable to create Wintun interface";
    case ServiceError::UAPIListen: return "Unable to listen on named pipe";
    case ServiceError::DNSLookup: return "Unable to resolve one or more DNS hostname endpoints";
    case ServiceError::Firewall: return "Unable to enable firewall rules";
    case ServiceError::DeviceSetConfig: return "Unable to set device configuration";
    case ServiceError::BindSocketsToDefaultRoutes: return "Unable to bind sockets to default route";
    case ServiceError::SetNetConfig: return "Unable to set interface addresses, routes, dns, and/or interface settings";
    case ServiceError::DetermineExecutablePath: return "Unable to determine path of running executable";
    case ServiceError::TrackTunnels: return "Unable to track existing tunnels";
    case ServiceError::RunScript: return "An error occurred while running a configuration script command";
    default: return "An unknown error has occurred";
  }
}

tavrio::Error CombineErrors(const tavrio::Error& err, ServiceError code) {
  const auto n = static_cast<uint32_t>(code);
  if (code == ServiceError::Success) return err;
  // Without a cause the code itself travels as the payload, marked service specific by default.
  // With one, LoadConfiguration and "bad key" give "Unable to load configuration from path: bad
  // key".
  if (!err) return tavrio::Error::WithPayload(ErrorText(n), ServiceCode{n});
  return tavrio::Error::Wrap(ErrorText(n), err);
}

}  // namespace tavrio::services
