/*
 * Converts the request bodies and response envelopes to and from JSON. Each decoder fills a fresh
 * record through a Reader and asks Done once at the end, so a failure gives the caller an error
 * and never a half-filled record. Each encoder adds its members in a fixed order, which the
 * ordered JSON type keeps in the output. The envelopes decode their nested records through OptObj,
 * so an inner failure fails the whole response.
 */
#include "core/models/envelopes.h"

namespace tavrio::models {

Result<GetOTPCodeRequest> GetOTPCodeRequest::FromJSON(const Json& v) {
  GetOTPCodeRequest x;
  Reader r(v, "models.GetOTPCodeRequest");
  r.Str("email", x.Email);
  r.Str("reason", x.Reason);
  r.Str("referral_code", x.ReferralCode);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson GetOTPCodeRequest::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["email"] = Email;
  j["reason"] = Reason;
  // An empty code leaves the member out altogether, so it reads back as the same empty string.
  if (!ReferralCode.empty()) j["referral_code"] = ReferralCode;
  return j;
}

// A missing or null "data" leaves Data empty and does not fail; only a value of another type does.
// The same goes for "error", which then stays absent.
Result<GetOTPCodeResponse> GetOTPCodeResponse::FromJSON(const Json& v) {
  GetOTPCodeResponse x;
  Reader r(v, "models.GetOTPCodeResponse");
  r.Str("data", x.Data);
  r.OptObj("error", x.Error);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson GetOTPCodeResponse::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["data"] = Data;
  // Left out when absent, unlike the other envelopes here, which write "error" as null.
  if (Error) j["error"] = Error->ToJSON();
  return j;
}

Result<CheckOTPCodeRequest> CheckOTPCodeRequest::FromJSON(const Json& v) {
  CheckOTPCodeRequest x;
  Reader r(v, "models.CheckOTPCodeRequest");
  r.Str("email", x.Email);
  r.Str("otp_code", x.OTPCode);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson CheckOTPCodeRequest::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["email"] = Email;
  j["otp_code"] = OTPCode;
  return j;
}

Result<CheckChangeServerData> CheckChangeServerData::FromJSON(const Json& v) {
  CheckChangeServerData x;
  Reader r(v, "models.CheckChangeServerData");
  // A missing or null flag reads as false, so the record cannot tell "not available" from "not
  // stated".
  r.Bool("is_change_server_available", x.IsChangeServerAvailable);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson CheckChangeServerData::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["is_change_server_available"] = IsChangeServerAvailable;
  return j;
}

// Null or missing "data" leaves Data absent, while an empty object gives a present Data whose flag
// is false. Both members may be present or both absent: no rule between them is checked here.
Result<CheckChangeServerResponse> CheckChangeServerResponse::FromJSON(const Json& v) {
  CheckChangeServerResponse x;
  Reader r(v, "models.CheckChangeServerResponse");
  r.OptObj("data", x.Data);
  r.OptObj("error", x.Error);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson CheckChangeServerResponse::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  // Both members are written every time, with null for an absent one, so a reader of this output
  // finds both keys.
  j["data"] = OrNull(Data);
  j["error"] = OrNull(Error);
  return j;
}

Result<ChangeServerRequest> ChangeServerRequest::FromJSON(const Json& v) {
  ChangeServerRequest x;
  Reader r(v, "models.ChangeServerRequest");
  r.Str("public_request_id", x.PublicRequestID);
  r.Str("key_type", x.KeyType);
  r.Str("iso_country_code", x.ISOCountryCode);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson ChangeServerRequest::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["public_request_id"] = PublicRequestID;
  // The two choices are independent: with only a country set, the body holds "public_request_id"
  // and "iso_country_code" and no "key_type".
  if (!KeyType.empty()) j["key_type"] = KeyType;
  if (!ISOCountryCode.empty()) j["iso_country_code"] = ISOCountryCode;
  return j;
}

Result<ChangeServerData> ChangeServerData::FromJSON(const Json& v) {
  ChangeServerData x;
  Reader r(v, "models.ChangeServerData");
  r.Bool("success", x.Success);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson ChangeServerData::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["success"] = Success;
  return j;
}

Result<ChangeServerResponse> ChangeServerResponse::FromJSON(const Json& v) {
  ChangeServerResponse x;
  Reader r(v, "models.ChangeServerResponse");
  // An error inside the nested record comes up unchanged and names the inner type. For
  // {"data":{"success":"yes"}} it reads "json: cannot unmarshal string into Go struct field
  // models.ChangeServerData.success of type bool".
  r.OptObj("data", x.Data);
  r.OptObj("error", x.Error);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson ChangeServerResponse::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["data"] = OrNull(Data);
  j["error"] = OrNull(Error);
  return j;
}

Result<Country> Country::FromJSON(const Json& v) {
  Country x;
  Reader r(v, "models.Country");
  r.Str("country_label", x.CountryLabel);
  r.Str("iso_country_code", x.ISOCountryCode);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson Country::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["country_label"] = CountryLabel;
  j["iso_country_code"] = ISOCountryCode;
  return j;
}

Result<GetCountriesData> GetCountriesData::FromJSON(const Json& v) {
  GetCountriesData x;
  Reader r(v, "models.GetCountriesData");
  // Keeps the order and any duplicates of the array. One bad entry fails the whole list, but a
  // null entry becomes a Country with two empty strings.
  r.List("countries", x.Countries);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson GetCountriesData::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  // No countries are written as [], so a null list that was read in comes out as an empty array.
  j["countries"] = ListToJSON(Countries);
  return j;
}

Result<GetCountriesResponse> GetCountriesResponse::FromJSON(const Json& v) {
  GetCountriesResponse x;
  Reader r(v, "models.GetCountriesResponse");
  r.OptObj("data", x.Data);
  r.OptObj("error", x.Error);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson GetCountriesResponse::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["data"] = OrNull(Data);
  j["error"] = OrNull(Error);
  return j;
}

Result<AWGConfig> AWGConfig::FromJSON(const Json& v) {
  AWGConfig x;
  Reader r(v, "models.AWGConfig");
  r.Str("raw_config", x.RawConfig);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return x;
}

OrderedJson AWGConfig::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  // With an empty configuration the result is {}, which decodes to an equal record.
  if (!RawConfig.empty()) j["raw_config"] = RawConfig;
  return j;
}

}  // namespace tavrio::models
