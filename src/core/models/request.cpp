/*
 * Decodes and encodes the subscription request and the two envelope layers around it.
 * DefaultResponse holds DefaultResponseData, which holds the Request, and a type error in any
 * layer fails the whole response.
 */
#include "core/models/request.h"

namespace tavrio::models {

Result<User> User::FromJSON(const Json& v) {
  User u;
  Reader r(v, "models.User");
  r.Str("email", u.Email);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return u;
}

OrderedJson User::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["email"] = Email;
  return j;
}

Result<Request> Request::FromJSON(const Json& v) {
  Request q;
  Reader r(v, "models.Request");
  r.Str("public_request_id", q.PublicRequestID);
  r.Str("simplified_status", q.SimplifiedStatus);
  // Taken as plain text: no date is parsed, so a malformed one does not fail here.
  r.Str("paid_until", q.PaidUntil);
  r.Str("payment_link", q.PaymentLink);
  r.OptStr("alias", q.Alias);
  r.Bool("is_brand_new", q.IsBrandNew);
  r.Int("number_of_available_keys", q.NumberOfAvailableKeys);
  r.Int("key_limit", q.KeyLimit);
  // A missing or null user gives a User with an empty email, not an absent one.
  r.Obj("user", q.User);
  r.OptBool("auto_renewal", q.AutoRenewal);
  // Takes 199 or "199", and both are written back as 199. A string that is not a number fails the
  // whole request.
  r.OptObj("price_rub", q.PriceRub);
  r.OptInt("period", q.Period);
  r.OptStr("period_name", q.PeriodName);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return q;
}

OrderedJson Request::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["public_request_id"] = PublicRequestID;
  j["simplified_status"] = SimplifiedStatus;
  j["paid_until"] = PaidUntil;
  j["payment_link"] = PaymentLink;
  // Absent optionals are written as null, not left out, so the set of keys is the same for each
  // request.
  j["alias"] = OrNull(Alias);
  j["is_brand_new"] = IsBrandNew;
  j["number_of_available_keys"] = NumberOfAvailableKeys;
  j["key_limit"] = KeyLimit;
  j["user"] = User.ToJSON();
  j["auto_renewal"] = OrNull(AutoRenewal);
  j["price_rub"] = OrNull(PriceRub);
  j["period"] = OrNull(Period);
  j["period_name"] = OrNull(PeriodName);
  return j;
}

Result<DefaultResponseData> DefaultResponseData::FromJSON(const Json& v) {
  DefaultResponseData d;
  Reader r(v, "models.DefaultResponseData");
  r.OptObj("request", d.Request);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return d;
}

OrderedJson DefaultResponseData::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["request"] = OrNull(Request);
  return j;
}

Result<DefaultResponse> DefaultResponse::FromJSON(const Json& v) {
  DefaultResponse d;
  Reader r(v, "models.DefaultResponse");
  // "data":{} gives a present Data without a Request, so test both levels or use RequestOrNull.
  r.OptObj("data", d.Data);
  r.OptObj("error", d.Error);
  if (auto s = r.Done(); !s.ok()) return s.error();
  return d;
}

OrderedJson DefaultResponse::ToJSON() const {
  OrderedJson j = OrderedJson::object();
  j["data"] = OrNull(Data);
  j["error"] = OrNull(Error);
  return j;
}

}  // namespace tavrio::models
