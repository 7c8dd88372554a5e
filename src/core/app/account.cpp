// Sign-in and subscription flows: VPN key and one-time-code sign-in, the
// subscription record, forced device binding, configuration download and the
// stored user data and preferences. Backend codes "key_limit_exceeded" and
// "request_deleted" become plain errors with exactly those texts (the UI
// matches them); every other error keeps its own text.
#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/log_text.h"
#include "core/api/client.h"
#include "core/app/guard_errors.h"
#include "core/app/record_json.h"
#include "core/app/shared_app.h"
#include "core/app/subscription_errors.h"
#include "core/config/app_config.h"
#include "core/models/user_data.h"
#include "core/storage/storage.h"
#include "core/vpnkey/vpnkey.h"

namespace tavrio::core {

// Turns the UI's sign-in and subscription calls into backend requests and storage operations. A
// method first checks that the client or storage it needs is there, makes the call, maps or passes
// on the error, and returns records through toUI. LoginWithVPNKey, ForceBindPublicRequest and
// GetRequest also run their answer through replacePaymentLink, which puts the configured payment
// link in place of the backend's. The sign-in methods store nothing themselves; keeping a record
// takes a separate SaveUserData call.
void SharedApp::replacePaymentLink(models::DefaultResponse& resp) const {
  const std::string& link = cfg().ReplacedPaymentLink;
  // No configured link means the backend's own link stays.
  if (link.empty()) return;
  // An answer may come without a request, for example with only an error object; then there is
  // nothing to replace.
  if (auto* r = resp.RequestOrNull()) r->PaymentLink = link;
}

// Decodes the key into an API key and an optional endpoint, then looks the subscription up with
// the API key in the place of the public request ID.
Result<nlohmann::json> SharedApp::LoginWithVPNKey(const std::string& key) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  auto decoded = vpnkey::Decode(key);
  if (!decoded.ok()) return Error::Wrap("invalid VPN key", decoded.error());
  // Comes before GetRequest so that the endpoint named in the key is in force for the lookup; a
  // key without one leaves the address alone.
  if (!decoded->APIEndpoint.empty()) applyAPIBaseURL(decoded->APIEndpoint);
  log::Logf("[ui] LoginWithVPNKey api_endpoint={} api_key={} config_base_url={}", gofmt::Quote(decoded->APIEndpoint),
            log::Redacted(decoded->APIKey), cfg().APIBaseURL);

  auto resp = client->GetRequest(ctx(), decoded->APIKey);
  if (!resp.ok()) {
    log::Logf("[ui] LoginWithVPNKey error: {}", resp.error().Text());
    // This text carries the decoded API key after a colon: for the key abc it reads
    // "key_limit_exceeded:abc". A caller has to match the start of the text, not the whole of it.
    if (models::HasAPICode(resp.error(), kKeyLimitExceeded)) {
      return Error(fmt::format("key_limit_exceeded:{}", decoded->APIKey));
    }
    if (models::HasAPICode(resp.error(), kRequestDeleted)) return Error(kRequestDeleted);
    return resp.error();
  }
  // An error object inside a 200 answer changes only the log line. The call still succeeds, and
  // the caller finds the error in the returned record.
  if (resp->Error) {
    log::Logf("[ui] LoginWithVPNKey API error: code={} msg={}", resp->Error->Code, resp->Error->LocalizedMessage);
  } else {
    const auto* r = resp->RequestOrNull();
    log::Logf("[ui] LoginWithVPNKey success: status={}", r ? r->SimplifiedStatus : "");
  }
  replacePaymentLink(*resp);
  return toUI(resp->ToJSON());
}

// Binds by downloading with forceUpdate set, which skips the client's check that the request is
// "trial" or "paid", and then reads the subscription again.
Result<nlohmann::json> SharedApp::ForceBindPublicRequest(const std::string& publicRequestID) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  if (publicRequestID.empty()) return Error("public_request_id is required");
  log::Logf("[ui] ForceBindPublicRequest publicRequestID={}", log::Redacted(publicRequestID));

  // Only the binding matters; the downloaded configuration is dropped.
  auto dl = client->DownloadAWGKey(ctx(), publicRequestID, cfg().AWGRelativePath(), "", true);
  if (!dl.ok()) {
    log::Logf("[ui] ForceBindPublicRequest DownloadAWGKey error: {}", dl.error().Text());
    if (models::HasAPICode(dl.error(), kRequestDeleted)) return Error(kRequestDeleted);
    return dl.error();
  }
  // Asked after the download so that the record describes the subscription once bound. An error
  // from here on does not mean that the binding failed.
  auto resp = client->GetRequest(ctx(), publicRequestID);
  if (!resp.ok()) {
    log::Logf("[ui] ForceBindPublicRequest GetRequest error: {}", resp.error().Text());
    return resp.error();
  }
  replacePaymentLink(*resp);
  return toUI(resp->ToJSON());
}

Result<nlohmann::json> SharedApp::GetRequest(const std::string& publicRequestID) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  log::Logf("[ui] GetRequest publicRequestID={}", log::Redacted(publicRequestID));
  auto resp = client->GetRequest(ctx(), publicRequestID);
  if (!resp.ok()) return mapSubscriptionError(resp.error());
  replacePaymentLink(*resp);
  return toUI(resp->ToJSON());
}

// Hands the configuration to the UI without connecting: the active tunnel, lastConfigHash and
// lastConnect stay as they are. Without forceUpdateDevice the client looks the request up first
// and refuses a status other than "trial" or "paid".
Result<nlohmann::json> SharedApp::DownloadAWGKey(const std::string& publicRequestID, const std::string& isoCountryCode,
                                                 bool forceUpdateDevice) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  log::Logf("[ui] DownloadAWGKey publicRequestID={} isoCountryCode={} forceUpdateDevice={}", log::Redacted(publicRequestID),
            isoCountryCode, gofmt::Bool(forceUpdateDevice));
  auto downloaded = client->DownloadAWGKey(ctx(), publicRequestID, cfg().AWGRelativePath(), isoCountryCode,
                                           forceUpdateDevice);
  if (!downloaded.ok()) return mapSubscriptionError(downloaded.error());
  return toUI(downloaded->ToJSON());
}

// Neither this method nor CheckOTPCode writes a log line, so the email address and the code are
// not logged here.
Result<nlohmann::json> SharedApp::GetOTPCode(const std::string& email, const std::string& reason,
                                             const std::string& referralCode) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  auto resp = client->GetOTPCode(ctx(), email, reason, referralCode);
  if (!resp.ok()) return resp.error();
  return toUI(resp->ToJSON());
}

Result<nlohmann::json> SharedApp::CheckOTPCode(const std::string& email, const std::string& otpCode) {
  auto client = apiClient();
  if (!client) return errAPIClientNotInitialized();
  auto resp = client->CheckOTPCode(ctx(), email, otpCode);
  if (!resp.ok()) return resp.error();
  return toUI(resp->ToJSON());
}

Status SharedApp::SaveUserData(const json& request) {
  // A missing argument arrives as null, because the bindings do not turn a JSON argument into an
  // empty object.
  if (request.is_null()) return Error("request is nil");
  if (!storage) return errStorageNotInitialized();
  auto r = models::Request::FromJSON(request);
  if (!r.ok()) return r.error();
  return storage->Save(models::UserData::FromRequest(*r));
}

Result<nlohmann::json> SharedApp::LoadUserData() {
  if (!storage) return errStorageNotInitialized();
  auto u = storage->Load();
  if (!u.ok()) return u.error();
  // No stored record is a normal answer, given as JSON null; an error is returned only when
  // loading itself fails.
  if (!*u) return json(nullptr);
  return toUI((*u)->ToJSON());
}

Status SharedApp::ClearUserData() {
  if (!storage) return errStorageNotInitialized();
  return storage->Clear();
}

// Replaces the whole stored record except its setting values. With vpn_type=vless stored and
// vpn_type=awg passed in, vless is what gets saved. Unlike in UpdateSetting, an unreadable file
// does not stop the save; the incoming setting values are then kept.
Status SharedApp::SavePreferences(const json& preferences) {
  if (!storage) return errStorageNotInitialized();
  if (preferences.is_null()) return Error("preferences is nil");
  auto incoming = models::Preferences::FromJSON(preferences);
  if (!incoming.ok()) return incoming.error();
  // Setting values change only through UpdateSetting: the stored ones win
  // whenever the file is readable.
  if (auto stored = storage->LoadPreferences(); stored.ok()) incoming->SettingValues = stored->SettingValues;
  return storage->SavePreferences(*incoming);
}

// Returns the stored record alone; GetSettingValues is the method that fills in the
// configuration's defaults.
Result<nlohmann::json> SharedApp::LoadPreferences() {
  if (!storage) return errStorageNotInitialized();
  auto p = storage->LoadPreferences();
  if (!p.ok()) return p.error();
  return toUI(p->ToJSON());
}

}  // namespace tavrio::core
