// Request bodies and response envelopes of the backend endpoints other than
// the subscription lookup, and the downloaded tunnel configuration.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/models/api_error.h"

namespace tavrio::models {

struct GetOTPCodeRequest {
  std::string Email;         // "email"
  std::string Reason;        // "reason"
  std::string ReferralCode;  // "referral_code", omitted when empty
  TAVRIO_RECORD(GetOTPCodeRequest);
};

struct GetOTPCodeResponse {
  std::string Data;               // "data"
  std::optional<APIError> Error;  // "error", omitted when absent
  TAVRIO_RECORD(GetOTPCodeResponse);
};

struct CheckOTPCodeRequest {
  std::string Email;    // "email"
  std::string OTPCode;  // "otp_code"
  TAVRIO_RECORD(CheckOTPCodeRequest);
};

struct CheckChangeServerData {
  bool IsChangeServerAvailable = false;  // "is_change_server_available"
  TAVRIO_RECORD(CheckChangeServerData);
};

struct CheckChangeServerResponse {
  std::optional<CheckChangeServerData> Data;  // "data"
  std::optional<APIError> Error;              // "error"
  TAVRIO_RECORD(CheckChangeServerResponse);
};

struct ChangeServerRequest {
  std::string PublicRequestID;  // "public_request_id"
  std::string KeyType;          // "key_type", omitted when empty
  std::string ISOCountryCode;   // "iso_country_code", omitted when empty
  TAVRIO_RECORD(ChangeServerRequest);
};

struct ChangeServerData {
  bool Success = false;  // "success"
  TAVRIO_RECORD(ChangeServerData);
};

struct ChangeServerResponse {
  std::optional<ChangeServerData> Data;  // "data"
  std::optional<APIError> Error;         // "error"
  TAVRIO_RECORD(ChangeServerResponse);
};

struct Country {
  std::string CountryLabel;    // "country_label"
  std::string ISOCountryCode;  // "iso_country_code"
  TAVRIO_RECORD(Country);
};

struct GetCountriesData {
  std::vector<Country> Countries;  // "countries"
  TAVRIO_RECORD(GetCountriesData);
};

struct GetCountriesResponse {
  std::optional<GetCountriesData> Data;  // "data"
  std::optional<APIError> Error;         // "error"
  TAVRIO_RECORD(GetCountriesResponse);
};

// A downloaded tunnel configuration, exactly as the backend sent it.
struct AWGConfig {
  std::string RawConfig;  // "raw_config", omitted when empty
  TAVRIO_RECORD(AWGConfig);
};

}  // namespace tavrio::models
