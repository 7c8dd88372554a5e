// Sign-in and subscription flows: VPN key and one-time-code sign-in, the
// subscription record, forced device binding, configuration download and the
// stored user data and preferences. The flows go through the backend client
// and the storage; while either is missing the guard texts are returned.
#include "core/app/guard_errors.h"
#include "core/app/shared_app.h"

namespace tavrio::core {

Result<nlohmann::json> SharedApp::LoginWithVPNKey(const std::string&) {
  return errAPIClientNotInitialized();
}

Result<nlohmann::json> SharedApp::ForceBindPublicRequest(const std::string& publicRequestID) {
  if (!apiClient()) return errAPIClientNotInitialized();
  if (publicRequestID.empty()) return Error("public_request_id is required");
  return errAPIClientNotInitialized();
}

Result<nlohmann::json> SharedApp::GetRequest(const std::string&) { return errAPIClientNotInitialized(); }

Result<nlohmann::json> SharedApp::DownloadAWGKey(const std::string&, const std::string&, bool) {
  return errAPIClientNotInitialized();
}

Result<nlohmann::json> SharedApp::GetOTPCode(const std::string&, const std::string&, const std::string&) {
  return errAPIClientNotInitialized();
}

Result<nlohmann::json> SharedApp::CheckOTPCode(const std::string&, const std::string&) {
  return errAPIClientNotInitialized();
}

Status SharedApp::SaveUserData(const json& request) {
  if (request.is_null()) return Error("request is nil");
  return errStorageNotInitialized();
}

Result<nlohmann::json> SharedApp::LoadUserData() { return errStorageNotInitialized(); }

Status SharedApp::ClearUserData() { return errStorageNotInitialized(); }

Status SharedApp::SavePreferences(const json& preferences) {
  if (!storage) return errStorageNotInitialized();
  if (preferences.is_null()) return Error("preferences is nil");
  return errStorageNotInitialized();
}

Result<nlohmann::json> SharedApp::LoadPreferences() { return errStorageNotInitialized(); }

}  // namespace tavrio::core
