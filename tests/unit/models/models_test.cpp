/*
 * Checks the JSON records in both directions: text decoded into records, and records marshalled
 * and compared with the exact string expected. Because most written output is compared whole,
 * member order and the choice between omitting an empty member and writing it are both part of
 * what is pinned down. Several tests are tables run through one loop, and the decoding ones print
 * the document on failure so that the row can be found. The remaining tests cover the error
 * payload, the check on setting values and the copy from a request to stored user data. Each test
 * builds its own records, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "core/models/api_error.h"
#include "core/models/envelopes.h"
#include "core/models/preferences.h"
#include "core/models/request.h"
#include "core/models/setting.h"
#include "core/models/user_data.h"

namespace tavrio::models {
namespace {

// The price may arrive as a number or as a string holding one: `-3.25e2` gives -325 and `"199.5"`
// gives 199.5. Null and a missing member both succeed and leave the price unset, while an empty
// string is an error, not an absence. Leading blanks, hexadecimal and `inf` are refused although
// common C parsers accept them.
TEST(FlexFloat64Test, ReadsNumbersAndQuotedNumbersOnly) {
  struct Case {
    const char* doc;
    bool ok;
    // Looked at only when `ok` is true; there, nullopt means that decoding succeeds without a
    // price.
    std::optional<double> price;
  };
  const Case cases[] = {
      {R"({"price_rub": 199})", true, 199},
      {R"({"price_rub": "199.5"})", true, 199.5},
      {R"({"price_rub": -3.25e2})", true, -325},
      {R"({"price_rub": null})", true, std::nullopt},
      {R"({})", true, std::nullopt},
      {R"({"price_rub": ""})", false, std::nullopt},
      {R"({"price_rub": "abc"})", false, std::nullopt},
      {R"({"price_rub": " 1"})", false, std::nullopt},
      {R"({"price_rub": "0x10"})", false, std::nullopt},
      {R"({"price_rub": "inf"})", false, std::nullopt},
      {R"({"price_rub": true})", false, std::nullopt},
      {R"({"price_rub": [1]})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Decode<Request>(c.doc);
    // Has to stop the test: the lines below dereference the result, which holds no record after a
    // failed decode.
    ASSERT_EQ(r.ok(), c.ok) << c.doc;
    if (!c.ok) continue;
    // Presence is settled first, so the dereference below happens only when both sides hold a
    // value.
    ASSERT_EQ(r->PriceRub.has_value(), c.price.has_value()) << c.doc;
    if (c.price) {
      EXPECT_DOUBLE_EQ(r->PriceRub->value, *c.price) << c.doc;
    }
  }
}

TEST(APIErrorTest, TextAndPayload) {
  APIError e{"request_deleted", ""};
  // An empty message still leaves the colon and the space after it.
  EXPECT_EQ(e.Text(), "API Error [request_deleted]: ");
  Error err = Error::Wrap("outer", e.ToError());
  EXPECT_EQ(err.Text(), "outer: API Error [request_deleted]: ");
  // The code is found through the attached payload, not the text: wrapping keeps it reachable,
  // while a plain error with the very same text below does not match.
  ASSERT_NE(AsAPIError(err), nullptr);
  EXPECT_TRUE(HasAPICode(err, "request_deleted"));
  EXPECT_FALSE(HasAPICode(err, "Request_deleted"));
  EXPECT_FALSE(HasAPICode(Error("API Error [request_deleted]: "), "request_deleted"));
}

TEST(SettingTest, IsValidValue) {
  // In each option pair the second string is the value and the first is not accepted: "a" is valid
  // and "A" is not.
  Setting sel{"vpn_type", "select", "t", "", "awg", {{"A", "a"}, {"B", "b"}}};
  Setting tog{"flag", "toggle", "t", "", "false", {}};
  // Keeps the options of `sel`, so the refusal of "a" can come only from the type, which is
  // matched with its case.
  Setting other = sel;
  other.Type = "Select";
  // The empty default does not make an empty value valid; with no options nothing matches.
  Setting emptySel{"k", "select", "t", "", "", {}};
  struct Case {
    const Setting* s;
    const char* value;
    bool valid;
  };
  const Case cases[] = {
      {&sel, "a", true},     {&sel, "b", true},       {&sel, "A", false},     {&sel, "", false},
      {&sel, "a ", false},   {&tog, "true", true},    {&tog, "0", true},      {&tog, "F", true},
      {&tog, "TRUE", true},  {&tog, "True", true},    {&tog, "t", true},      {&tog, "yes", false},
      {&tog, "", false},     {&tog, "tRUE", false},   {&other, "a", false},   {&emptySel, "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s->IsValidValue(c.value), c.valid) << c.s->Type << " " << c.value;
}

TEST(RecordsJSONTest, RequestAlwaysWritesOptionalMembers) {
  Request r;
  r.PublicRequestID = "id1";
  r.SimplifiedStatus = "trial";
  r.User.Email = "a@b.c";
  // Unset optionals are written as null here, whereas UserData leaves them out in the next test.
  EXPECT_EQ(Marshal(r.ToJSON()),
            R"({"public_request_id":"id1","simplified_status":"trial","paid_until":"","payment_link":"",)"
            R"("alias":null,"is_brand_new":false,"number_of_available_keys":0,"key_limit":0,)"
            R"("user":{"email":"a@b.c"},"auto_renewal":null,"price_rub":null,"period":null,"period_name":null})");
  r.PriceRub = FlexFloat64{199};
  r.AutoRenewal = false;
  // A set false must not turn into null, and a whole price is written as 199, without a fraction.
  EXPECT_NE(Marshal(r.ToJSON()).find(R"("auto_renewal":false,"price_rub":199,)"), std::string::npos);
}

TEST(RecordsJSONTest, OmitsEmptyMembersWhereDeclared) {
  struct Case {
    std::string got;
    const char* want;
  };
  UserData u;
  u.Email = "a@b.c";
  UserData withAlias = u;
  withAlias.Alias = "";
  // Presence decides, not truth: a set false is written, an unset value is omitted.
  withAlias.AutoRenewal = false;
  Preferences p;
  // Given with "vpn_type" first but expected with "a" first: keys come out sorted.
  p.SettingValues = {{"vpn_type", "vless"}, {"a", "1"}};
  // The strings are marshalled while this table is being built, so the records above must be
  // complete by now.
  const Case cases[] = {
      {Marshal(u.ToJSON()),
       R"({"email":"a@b.c","public_request_id":"","simplified_status":"","paid_until":"","payment_link":"","is_brand_new":false})"},
      // A present but empty alias is still written; only absence omits it.
      {Marshal(withAlias.ToJSON()),
       R"({"email":"a@b.c","public_request_id":"","simplified_status":"","paid_until":"","payment_link":"","alias":"","is_brand_new":false,"auto_renewal":false})"},
      {Marshal(Preferences{}.ToJSON()), "{}"},
      {Marshal(p.ToJSON()), R"({"setting_values":{"a":"1","vpn_type":"vless"}})"},
      {Marshal(GetOTPCodeRequest{"e", "login", ""}.ToJSON()), R"({"email":"e","reason":"login"})"},
      {Marshal(GetOTPCodeRequest{"e", "login", "R1"}.ToJSON()), R"({"email":"e","reason":"login","referral_code":"R1"})"},
      {Marshal(GetOTPCodeResponse{"ok", std::nullopt}.ToJSON()), R"({"data":"ok"})"},
      {Marshal(ChangeServerRequest{"id", "", ""}.ToJSON()), R"({"public_request_id":"id"})"},
      {Marshal(ChangeServerRequest{"id", "k", "DE"}.ToJSON()), R"({"public_request_id":"id","key_type":"k","iso_country_code":"DE"})"},
      {Marshal(AWGConfig{}.ToJSON()), "{}"},
      {Marshal(ConnectOptions{}.ToJSON()), R"({"local_route":false})"},
      {Marshal(CheckChangeServerResponse{}.ToJSON()), R"({"data":null,"error":null})"},
      {Marshal(GetCountriesData{}.ToJSON()), R"({"countries":[]})"},
      {Marshal(Setting{"k", "toggle", "T", "", "true", {}}.ToJSON()), R"({"key":"k","type":"toggle","title":"T","default_value":"true"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RecordsJSONTest, HTMLCharactersAndSeparatorsAreEscaped) {
  UserData u;
  // In this ordinary literal the two separators become real characters; in the raw literal below
  // the same spelling stays as six plain characters each, which is the escaped form expected in
  // the output.
  u.PaymentLink = "https://pay/?a=1&b=<2>\u2028\u2029";
  std::string s = Marshal(u.ToJSON());
  EXPECT_NE(s.find(R"("payment_link":"https://pay/?a=1\u0026b=\u003c2\u003e\u2028\u2029")"), std::string::npos) << s;
  auto back = Decode<UserData>(s);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->PaymentLink, u.PaymentLink);
}

TEST(RecordsJSONTest, DecodingToleratesUnknownAndMissingMembersButNotWrongTypes) {
  auto r = Decode<DefaultResponse>(
      R"({"data":{"request":{"public_request_id":"x","simplified_status":"paid","alias":null,"extra":[1,2],
          "user":{"email":"u@e"},"period":3}},"error":{"code":"c","localized_message":"m"},"more":1})");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_NE(r->RequestOrNull(), nullptr);
  EXPECT_EQ(r->RequestOrNull()->User.Email, "u@e");
  EXPECT_EQ(r->RequestOrNull()->Period, 3);
  EXPECT_FALSE(r->RequestOrNull()->Alias.has_value());
  EXPECT_EQ(r->Error->Code, "c");

  // Wrong types, a fraction for an integer, cut-off input, empty input and text after the document
  // all fail. A quoted number is refused for `key_limit`, though `price_rub` takes one.
  const char* bad[] = {
      R"({"data":{"request":{"is_brand_new":"yes"}}})",
      R"({"data":{"request":{"key_limit":1.5}}})",
      R"({"data":{"request":{"key_limit":"1"}}})",
      R"({"data":[]})",
      R"({"error":"boom"})",
      R"([1])",
      R"({"data":)",
      "",
      R"({"data":{}} trailing)",
  };
  for (const char* b : bad) EXPECT_FALSE(Decode<DefaultResponse>(b).ok()) << b;

  // A bare null counts as a document with nothing set, unlike the array `[1]` above.
  auto empty = Decode<DefaultResponse>("null");
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Data.has_value());

  auto truncated = Decode<DefaultResponse>(R"({"data":{"request")");
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().Text(), "unexpected end of JSON input");
}

TEST(RecordsJSONTest, UserDataFromRequestKeepsOnlyTheStoredFields) {
  Request r;
  r.PublicRequestID = "id";
  r.SimplifiedStatus = "paid";
  r.PaidUntil = "2030";
  r.PaymentLink = "l";
  r.IsBrandNew = true;
  // Has no counterpart in the expected JSON below; the email, by contrast, is lifted out of the
  // nested user.
  r.KeyLimit = 5;
  r.User.Email = "e@x";
  UserData u = UserData::FromRequest(r);
  EXPECT_EQ(Marshal(u.ToJSON()),
            R"({"email":"e@x","public_request_id":"id","simplified_status":"paid","paid_until":"2030","payment_link":"l","is_brand_new":true})");
}

}  // namespace
}  // namespace tavrio::models
