/*
 * Copies the kept fields out of a backend request into a flat record and converts that record to
 * and from JSON. FromJSON and ToJSON have to use the same key names, or a field written by one is
 * not found by the other.
 */
#include "core/models/user_data.h"

namespace tavrio::models {

UserData UserData::FromRequest(const Request& r) {
  UserData u;
  u.Email = r.User.Email;
  u.PublicRequestID = r.PublicRequestID;
  u.SimplifiedStatus = r.SimplifiedStatus;
  u.PaidUntil = r.PaidUntil;
  u.PaymentLink = r.PaymentLink;
  u.Alias = r.Alias;
  u.IsBrandNew = r.IsBrandNew;
  u.AutoRenewal = r.AutoRenewal;
  return u;
}

Result<UserData> UserData::FromJSON(const Json& v) {
  UserData u;
  Reader r(v, "models.UserData");
  r.Str("email", u.Email);
  r.Str("public_request_id", u.PublicRequestID);
  r.Str("simplified_status", u.SimplifiedStatus);
  r.Str("paid_until", u.PaidUntil);
  r.Str("payment_link", u.PaymentLink);
  r.OptStr("alias", u.Alias);
  r.Bool("is_brand_new", u.IsBrandNew);
  r.OptBool("auto_renewal", u.AutoRenewal);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return u;
}

OrderedJson UserData::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["email"] = Email;
  j["public_request_id"] = PublicRequestID;
  j["simplified_status"] = SimplifiedStatus;
  j["paid_until"] = PaidUntil;
  j["payment_link"] = PaymentLink;
  if (Alias) j["alias"] = *Alias;
  j["is_brand_new"] = IsBrandNew;
  // Tests presence, not the value: a false is written as false, while an unset one leaves the key
  // out, so the two stay distinct.
  if (AutoRenewal) j["auto_renewal"] = *AutoRenewal;
  return j;
}

}  // namespace tavrio::models
