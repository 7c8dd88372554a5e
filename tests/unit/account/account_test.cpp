// The account flows and accessors of the application object, against the
// loopback fake backend and a storage in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "core/config/mirrors.h"
#include "core/storage/file_storage.h"
#include "fakes/fake_backend.h"
#include "support/log_capture.h"
#include "unit/account/test_app.h"

namespace tavrio::core {
namespace {

using fakes::FakeBackend;
using fakes::RecordedRequest;
using fakes::Reply;
using json = nlohmann::json;

using Lines = testing::LogCapture;

// Builds a request for the fake backend to store. KeyLimit 1 gives it a single device slot, which
// the ForceBindPublicRequest test relies on, and the backend.pay link differs from the configured
// replacement, so a test can see which one comes back.
models::Request sub(const std::string& id, const std::string& status) {
  models::Request r;
  r.PublicRequestID = id;
  r.SimplifiedStatus = status;
  r.KeyLimit = 1;
  r.PaymentLink = "https://backend.pay/" + id;
  r.User.Email = id + "@example.test";
  return r;
}

// Runs the application against a fake backend, a storage folder and a manager of its own. The log
// output and the mirrors are set outside the application object, so TearDown has to put them back
// or later tests would inherit them.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/tavrio-app-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      setenv(v, (root + "/" + v).c_str(), 1);
    }
    ASSERT_TRUE(backend.Start().ok());
    backend.PutRequest(sub("paid-1", "paid"));
    backend.PutRequest(sub("gone-1", "deleted"));
    config::SetMirrors({{backend.BaseURL() + "/m/"}, backend.BaseURL() + "/dl/"});

    cfg = std::make_shared<config::AppConfig>();
    cfg->ProductName = "tavrio";
    cfg->APIBaseURL = backend.BaseURL() + "/";
    cfg->ReplacedPaymentLink = "https://replaced.pay/";
    cfg->SupportLink = "https://t.me/support";
    // A negative interval is not used as given: SupportAndSystemFacts expects 720 in its place.
    cfg->ConfigRefreshIntervalMinutes = -5;
    config::Connection c;
    c.KeyType = "tavrio";
    c.RelativePath = "/client-api/v1/download-awg-key";
    cfg->Connections = {c};
    models::Setting vpnType{"vpn_type", "select", "Протокол", "", "awg", {{"AWG", "awg"}, {"VLESS", "vless"}}};
    models::Setting toggle{"auto_connect", "toggle", "Авто", "", "false", {}};
    cfg->Settings = {vpnType, toggle};

    auto st = storage::FileStorage::InFolder(root + "/store");
    ASSERT_TRUE(st.ok());
    store = *st;
    mgr = std::make_shared<FakeManager>();
    app = std::make_shared<TestApp>(store, cfg, mgr);
    // Startup runs before the capture is installed, so its own lines are not in the text the tests
    // search. Timestamps are switched off because the tests match exact log text.
    app->Startup(shell);
    lines = std::make_shared<Lines>();
    log::SetOutput(lines);
    log::SetTimestamps(false);
  }
  void TearDown() override {
    log::Reset();
    config::ResetMirrors();
    std::filesystem::remove_all(root);
  }

  std::string root;
  FakeBackend backend;
  std::shared_ptr<config::AppConfig> cfg;
  std::shared_ptr<storage::FileStorage> store;
  std::shared_ptr<FakeManager> mgr;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<TestApp> app;
  std::shared_ptr<Lines> lines;
};

// The application is built on null services and Startup is not called, so each method has to stop
// at its own check. The table also pins the order of checks: ForceBindPublicRequest with an empty
// id reports the missing client, whereas SaveUserData with null reports the request before the
// missing storage.
TEST(AppGuardsTest, MethodsAnswerWithTheGuardTextsBeforeTheirServicesExist) {
  auto app = std::make_shared<TestApp>(nullptr, nullptr, nullptr);
  const std::string api = "API client is not initialized";
  const std::string st = "storage is not initialized";
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"LoginWithVPNKey", app->LoginWithVPNKey("vpn://x").error(), api},
      {"ForceBindPublicRequest", app->ForceBindPublicRequest("").error(), api},
      {"GetRequest", app->GetRequest("x").error(), api},
      {"DownloadAWGKey", app->DownloadAWGKey("x", "", false).error(), api},
      {"GetOTPCode", app->GetOTPCode("e", "r", "").error(), api},
      {"CheckOTPCode", app->CheckOTPCode("e", "1").error(), api},
      {"CheckChangeServer", app->CheckChangeServer("x", "", "").error(), api},
      {"ChangeServer", app->ChangeServer("x", "", "").error(), api},
      {"SaveUserData", app->SaveUserData(json::object()).error(), st},
      {"SaveUserData null", app->SaveUserData(json(nullptr)).error(), "request is nil"},
      {"LoadUserData", app->LoadUserData().error(), st},
      {"ClearUserData", app->ClearUserData().error(), st},
      {"SavePreferences", app->SavePreferences(json::object()).error(), st},
      {"LoadPreferences", app->LoadPreferences().error(), st},
      {"UpdateSetting", app->UpdateSetting("vpn_type", "awg").error(), st},
      {"SetClipboardText", app->SetClipboardText("x").error(), "context is nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.want) << c.name;
  // Accessors still answer, with empty configuration values.
  EXPECT_EQ(app->GetConnections(), json::array());
  EXPECT_EQ(app->GetSettingValue("vpn_type"), "");
  EXPECT_EQ(app->GetConfigRefreshIntervalMinutes(), 720);
  EXPECT_EQ(app->GetSystemInfo().size(), 4u);
}

// A key can carry the address of another backend. Logging in with it moves the application there,
// while a key without an address leaves the current one in place.
TEST_F(AppTest, LoginWithVPNKeySwitchesTheBackendAndMapsErrors) {
  FakeBackend other;
  ASSERT_TRUE(other.Start().ok());
  other.PutRequest(sub("elsewhere", "trial"));
  // The raw string adds two slashes after the address. baseURL() below shows them trimmed, while
  // the log line keeps the address as it stood in the key.
  auto resp = app->LoginWithVPNKey(vpnKey(R"({"api_endpoint":")" + other.BaseURL() + R"(//","api_key":"elsewhere"})"));
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  EXPECT_EQ((*resp)["data"]["request"]["payment_link"], "https://replaced.pay/");
  EXPECT_EQ(app->baseURL(), other.BaseURL());
  EXPECT_EQ(other.RequestsTo("/client-api/v1/get-request").size(), 1u);
  const std::string log = lines->get();
  // The API key is a credential: the log shows only its last characters.
  EXPECT_NE(log.find("[ui] LoginWithVPNKey api_endpoint=\"" + other.BaseURL() + "//\" api_key=***here config_base_url=" +
                     backend.BaseURL() + "/\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("elsewhere"), std::string::npos) << log;
  EXPECT_NE(log.find("[ui] LoginWithVPNKey success: status=trial\n"), std::string::npos) << log;
  other.Stop();
  // The other backend has stopped, so the application must be pointed back before the next login,
  // whose key names no address.
  app->applyAPIBaseURL(backend.BaseURL());

  // No endpoint in the key: the address stays.
  ASSERT_TRUE(app->LoginWithVPNKey(vpnKey(R"({"api_key":"paid-1"})")).ok());
  EXPECT_EQ(app->baseURL(), backend.BaseURL());

  // One handler plays all the failures and picks the answer by the id taken from the key: full,
  // deleted and soft have their own replies, and the rest get a 502 with an HTML page.
  backend.Override("/client-api/v1/get-request", [](const RecordedRequest& rq) {
    const std::string id = rq.params.at("public_request_id");
    if (id == "full") return Reply{403, R"({"error":{"code":"key_limit_exceeded","localized_message":"m"}})"};
    if (id == "deleted") return Reply{404, R"({"error":{"code":"request_deleted","localized_message":"m"}})"};
    if (id == "soft") return Reply{200, R"({"data":null,"error":{"code":"blocked","localized_message":"Blocked"}})"};
    return Reply{502, "<html>bad gateway</html>", "text/html"};
  });
  struct Case {
    std::string key;
    std::string wantErr;  // empty: success
  };
  // A reached key limit carries the id after a colon, here key_limit_exceeded:full, which
  // GetRequest does not add. The soft case is a 200 with an error object: the call succeeds and
  // the caller has to look inside the answer. The last two fail on the key text itself.
  const Case cases[] = {
      {vpnKey(R"({"api_key":"full"})"), "key_limit_exceeded:full"},
      {vpnKey(R"({"api_key":"deleted"})"), "request_deleted"},
      {vpnKey(R"({"api_key":"other"})"), "API error (status 502): <html>bad gateway</html>"},
      {vpnKey(R"({"api_key":"soft"})"), ""},
      {"vpn://", "invalid VPN key: empty key"},
      {vpnKey(R"({"api_key":""})"), "invalid VPN key: api_key is missing in key"},
  };
  for (const auto& c : cases) {
    auto r = app->LoginWithVPNKey(c.key);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ((*r)["error"]["code"], "blocked");
    } else {
      ASSERT_FALSE(r.ok()) << c.key;
      EXPECT_EQ(r.error().Text(), c.wantErr);
    }
  }
  EXPECT_NE(lines->get().find("[ui] LoginWithVPNKey API error: code=blocked msg=Blocked\n"), std::string::npos);
}

// The two codes become bare texts whatever the HTTP status: request_deleted comes with 410 here
// and with 404 in the login test. The code named other keeps the general form with its message,
// API Error [other]: Other.
TEST_F(AppTest, SubscriptionCallsMapTheTwoCodes) {
  backend.Override("/client-api/v1/get-request", [](const RecordedRequest& rq) {
    const std::string id = rq.params.at("public_request_id");
    if (id == "full") return Reply{403, R"({"error":{"code":"key_limit_exceeded","localized_message":"m"}})"};
    if (id == "deleted") return Reply{410, R"({"error":{"code":"request_deleted","localized_message":"m"}})"};
    return Reply{403, R"({"error":{"code":"other","localized_message":"Other"}})"};
  });
  EXPECT_EQ(app->GetRequest("full").error().Text(), "key_limit_exceeded");
  EXPECT_EQ(app->GetRequest("deleted").error().Text(), "request_deleted");
  EXPECT_EQ(app->GetRequest("x").error().Text(), "API Error [other]: Other");
  // Only get-request is overridden, so these errors show that DownloadAWGKey checks the request's
  // status before it fetches a key.
  EXPECT_EQ(app->DownloadAWGKey("full", "", false).error().Text(), "key_limit_exceeded");
  EXPECT_EQ(app->DownloadAWGKey("deleted", "", false).error().Text(), "request_deleted");
  backend.Override("/client-api/v1/get-request", nullptr);

  // A request the backend reports as deleted, found by the status check.
  EXPECT_EQ(app->DownloadAWGKey("gone-1", "", false).error().Text(), "request_deleted");

  auto cfgText = app->DownloadAWGKey("paid-1", "DE", false);
  ASSERT_TRUE(cfgText.ok()) << cfgText.error().Text();
  EXPECT_NE((*cfgText)["raw_config"].get<std::string>().find("[Peer]"), std::string::npos);
  EXPECT_EQ(backend.RequestsTo("/client-api/v1/download-awg-key").back().target,
            "/client-api/v1/download-awg-key?public_request_id=paid-1&iso_country_code=DE");
  EXPECT_NE(lines->get().find("[ui] DownloadAWGKey publicRequestID=***id-1 isoCountryCode=DE forceUpdateDevice=false\n"),
            std::string::npos);

  auto r = app->GetRequest("paid-1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["data"]["request"]["payment_link"], "https://replaced.pay/");
}

TEST_F(AppTest, ForceBindPublicRequest) {
  // Forgets whatever was sent during set-up, so that an empty list after the call proves the empty
  // id was refused without a request.
  backend.ClearRequests();
  EXPECT_EQ(app->ForceBindPublicRequest("").error().Text(), "public_request_id is required");
  EXPECT_TRUE(backend.Requests().empty());

  // The single slot is taken by another device: the forced download moves it here.
  ASSERT_TRUE(backend.Requests().empty());
  {
    // This client has a different device id and takes the only slot of paid-1 (KeyLimit 1), so the
    // plain download below hits the limit.
    auto other = api::Client::NewClient(backend.BaseURL(), "ua", "other-device", "2.1", std::chrono::seconds(5), "");
    ASSERT_TRUE(other->DownloadAWGKey(Context::Background(), "paid-1", "", "", false).ok());
  }
  EXPECT_EQ(app->DownloadAWGKey("paid-1", "", false).error().Text(), "key_limit_exceeded");
  auto bound = app->ForceBindPublicRequest("paid-1");
  ASSERT_TRUE(bound.ok()) << bound.error().Text();
  EXPECT_EQ((*bound)["data"]["request"]["payment_link"], "https://replaced.pay/");
  ASSERT_EQ(backend.Devices("paid-1").size(), 1u);
  EXPECT_NE(backend.Devices("paid-1")[0], "other-device");

  // A failing forced download keeps the backend's own text, also for the key limit.
  backend.Override("/client-api/v1/download-awg-key", [](const RecordedRequest&) {
    return Reply{403, R"({"error":{"code":"key_limit_exceeded","localized_message":"Лимит"}})"};
  });
  EXPECT_EQ(app->ForceBindPublicRequest("paid-1").error().Text(), "API Error [key_limit_exceeded]: Лимит");
  backend.Override("/client-api/v1/download-awg-key", [](const RecordedRequest&) {
    return Reply{410, R"({"error":{"code":"request_deleted","localized_message":""}})"};
  });
  // Unlike the key limit, this code is still shortened for the caller. The log keeps the full
  // form, which ends in a colon and a space because the localized message is empty.
  EXPECT_EQ(app->ForceBindPublicRequest("paid-1").error().Text(), "request_deleted");
  EXPECT_NE(lines->get().find("[ui] ForceBindPublicRequest DownloadAWGKey error: API Error [request_deleted]: \n"),
            std::string::npos);
}

TEST_F(AppTest, OneTimeCodeSignInKeepsTheBackendsPaymentLink) {
  backend.SetFixedOTP("424242");
  auto sent = app->GetOTPCode("new@example.test", "login", "INVITE");
  ASSERT_TRUE(sent.ok()) << sent.error().Text();
  EXPECT_EQ(*sent, json::parse(R"({"data":"ok"})"));
  EXPECT_EQ(backend.RequestsTo("/client-api/v1/request-email-verification")[0].body,
            R"({"email":"new@example.test","reason":"login","referral_code":"INVITE"})");
  // A wrong code is not a failed call: the result is ok and the reason sits in the answer's error
  // object.
  auto wrong = app->CheckOTPCode("new@example.test", "000000");
  ASSERT_TRUE(wrong.ok());
  EXPECT_EQ((*wrong)["error"]["code"], "invalid_otp");
  auto ok = app->CheckOTPCode("new@example.test", "424242");
  ASSERT_TRUE(ok.ok());
  // rfind with position 0 matches only at the start, so this is a prefix test. The configured
  // replacement link is not applied on this path, unlike in LoginWithVPNKey and GetRequest.
  EXPECT_EQ((*ok)["data"]["request"]["payment_link"].get<std::string>().rfind("https://pay.example/", 0), 0u);
}

TEST_F(AppTest, UserDataAndPreferences) {
  auto loaded = app->LoadUserData();
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->is_null());

  json request = json::parse(
      R"({"public_request_id":"p","simplified_status":"paid","paid_until":"2030","payment_link":"l&x","alias":null,
          "is_brand_new":true,"number_of_available_keys":2,"key_limit":3,"user":{"email":"u@e"},"auto_renewal":null,
          "price_rub":"199","period":1})");
  ASSERT_TRUE(app->SaveUserData(request).ok());
  loaded = app->LoadUserData();
  ASSERT_TRUE(loaded.ok());
  // Only part of the request is kept: the email is lifted out of user, while the null fields, the
  // key counts, the price and the period are dropped. The link l&x comes back with its ampersand
  // intact.
  EXPECT_EQ(*loaded, json::parse(R"({"email":"u@e","public_request_id":"p","simplified_status":"paid",
                                     "paid_until":"2030","payment_link":"l&x","is_brand_new":true})"));
  // key_limit is not stored, but its type is still checked: a string in place of the number fails
  // the save.
  EXPECT_FALSE(app->SaveUserData(json::parse(R"({"key_limit":"3"})")).ok());

  ASSERT_TRUE(app->ClearUserData().ok());
  auto again = app->ClearUserData();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "remove " + store->filePath() + ": No such file or directory");

  // Stored setting values survive whatever the page sends.
  ASSERT_TRUE(app->UpdateSetting("vpn_type", "vless").ok());
  // The page sends awg for vpn_type and an extra x. The reload shows the stored vless and no x, so
  // setting values change through UpdateSetting and not through this call.
  ASSERT_TRUE(app->SavePreferences(json::parse(
      R"({"selected_key_type":"tavrio","selected_iso_country_code":"NL","setting_values":{"vpn_type":"awg","x":"1"}})")).ok());
  auto prefs = app->LoadPreferences();
  ASSERT_TRUE(prefs.ok());
  EXPECT_EQ(*prefs, json::parse(
      R"({"selected_key_type":"tavrio","selected_iso_country_code":"NL","setting_values":{"vpn_type":"vless"}})"));
  EXPECT_EQ(app->SavePreferences(json(nullptr)).error().Text(), "preferences is nil");
}

TEST_F(AppTest, SettingsEffectiveValuesAndValidation) {
  // No preferences file: the defaults of every declared setting.
  EXPECT_EQ(app->GetSettingValues(), (std::map<std::string, std::string>{{"vpn_type", "awg"}, {"auto_connect", "false"}}));
  struct Case {
    const char* key;
    const char* value;
    std::string wantErr;
  };
  // Values are compared exactly: VLESS is the label of the option and vless its value, so the
  // label is refused. A toggle accepts several spellings, among them true, 0 and F, but not yes.
  // Keys are case-sensitive too.
  const Case cases[] = {
      {"vpn_type", "VLESS", R"(invalid value "VLESS" for setting "vpn_type")"},
      {"vpn_type", "vless", ""},
      {"auto_connect", "true", ""},
      {"auto_connect", "0", ""},
      {"auto_connect", "F", ""},
      {"auto_connect", "yes", R"(invalid value "yes" for setting "auto_connect")"},
      {"unknown", "1", R"(setting "unknown" not enabled for this product)"},
      {"VPN_TYPE", "awg", R"(setting "VPN_TYPE" not enabled for this product)"},
  };
  for (const auto& c : cases) {
    auto st = app->UpdateSetting(c.key, c.value);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.wantErr) << c.key << "=" << c.value;
  }
  // Refused updates leave the earlier value alone. The toggle holds the last accepted text as it
  // was written, F, and not a normalized false.
  EXPECT_EQ(app->GetSettingValue("vpn_type"), "vless");
  EXPECT_EQ(app->GetSettingValue("auto_connect"), "F");
  EXPECT_EQ(app->GetSettingValue("unknown"), "");

  // A stored value of a key that is no longer declared.
  models::Preferences p;
  // Written straight to the store, past UpdateSetting, which refuses undeclared keys. The listing
  // below leaves retired out and fills in the default for auto_connect, which these preferences
  // lack.
  p.SettingValues = {{"vpn_type", "vless"}, {"retired", ""}};
  ASSERT_TRUE(store->SavePreferences(p).ok());
  EXPECT_EQ(app->GetSettingValue("retired"), "");
  EXPECT_EQ(app->GetSettingValues(), (std::map<std::string, std::string>{{"vpn_type", "vless"}, {"auto_connect", "false"}}));

  // A damaged file: defaults are reported, updates fail.
  std::ofstream(store->prefsFilePath()) << "{";
  EXPECT_EQ(app->GetSettingValues().at("vpn_type"), "awg");
  EXPECT_FALSE(app->UpdateSetting("vpn_type", "awg").ok());
}

TEST_F(AppTest, CountriesFallBackToRemoteContent) {
  backend.SetCountries({});
  // An empty list from a working API is a final answer; the next check shows that the mirror was
  // not asked.
  EXPECT_EQ(app->GetCountries(), json::array());
  EXPECT_TRUE(backend.RequestsTo("/m/tavrio/desktop/country-list.json").empty());

  backend.SetDocument("/m/tavrio/desktop/country-list.json",
                      Reply{200, R"({"countries":[{"country_label":"NL","iso_country_code":"NL"}]})"});
  // The 500 makes the API call fail, and that is what sends the lookup to the mirror. The override
  // stays for the rest of the test, so the last step has neither source.
  backend.Override("/client-api/v1/countries", [](const RecordedRequest&) { return Reply{500, "down"}; });
  EXPECT_EQ(app->GetCountries(), json::parse(R"([{"country_label":"NL","iso_country_code":"NL"}])"));
  EXPECT_NE(lines->get().find("[ui] GetCountries API failed, falling back: API error (status 500): down\n"),
            std::string::npos);

  // Nothing reachable: the built-in (empty) row.
  backend.SetDocument("/m/tavrio/desktop/country-list.json", Reply{404, ""});
  EXPECT_EQ(app->GetCountries(), json::array());
}

TEST_F(AppTest, ChangeServerDropsTheTunnelOnlyWhenTheRequestSucceeded) {
  app->markConnected();
  backend.Override("/client-api/v1/change-server", [](const RecordedRequest&) { return Reply{503, "busy"}; });
  EXPECT_EQ(app->ChangeServer("paid-1", "tavrio", "NL").error().Text(), "API error (status 503): busy");
  EXPECT_EQ(mgr->disconnects, 0);
  EXPECT_TRUE(app->recordValid());

  // A 200 answer drops the tunnel even when it reports no success.
  backend.Override("/client-api/v1/change-server",
                   [](const RecordedRequest&) { return Reply{200, R"({"data":{"success":false},"error":null})"}; });
  // The tunnel refuses to go down, yet the call still succeeds and the record is cleared: the
  // failure only reaches the log. The counter includes the failed attempt, so it goes from 0 to 1.
  mgr->failDisconnect = true;
  auto r = app->ChangeServer("paid-1", "tavrio", "NL");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["data"]["success"], false);
  EXPECT_EQ(mgr->disconnects, 1);
  EXPECT_FALSE(app->recordValid());
  EXPECT_NE(lines->get().find("[ui] ChangeServer: tunnel disconnect failed: adapter busy\n"), std::string::npos);
  EXPECT_EQ(backend.RequestsTo("/client-api/v1/change-server").back().body,
            R"({"public_request_id":"paid-1","key_type":"tavrio","iso_country_code":"NL"})");

  // The empty key type is left out of the query, so the target carries only the id and the
  // country.
  auto check = app->CheckChangeServer("paid-1", "", "DE");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check)["data"]["is_change_server_available"], true);
  EXPECT_EQ(backend.RequestsTo("/client-api/v1/check-change-server").back().target,
            "/client-api/v1/check-change-server?public_request_id=paid-1&iso_country_code=DE");
}

TEST_F(AppTest, SupportAndSystemFacts) {
  EXPECT_EQ(app->GenerateSupportInfo("", "", "", ""), "Public Request ID: \nDevice ID: \nClient IP: \nServer IP: ");
  EXPECT_EQ(app->GenerateSupportInfo("p", "d", "10.0.0.2", "203.0.113.5"),
            "Public Request ID: p\nDevice ID: d\nClient IP: 10.0.0.2\nServer IP: 203.0.113.5");
  EXPECT_EQ(app->GetSupportLink(), "https://t.me/support");
  EXPECT_EQ(app->GetConfigRefreshIntervalMinutes(), 720);

  auto info = app->GetSystemInfo();
  // No user data is saved yet, so the id is empty. After SaveUserData the same call gives p-9, so
  // the id is not fixed at Startup.
  EXPECT_EQ(info.at("public_request_id"), "");
  EXPECT_EQ(info.at("device_id"), app->GenerateHWID());
  EXPECT_EQ(info.at("client_ip"), "");
  ASSERT_TRUE(app->SaveUserData(json::parse(R"({"public_request_id":"p-9"})")).ok());
  EXPECT_EQ(app->GetSystemInfo().at("public_request_id"), "p-9");

  ASSERT_TRUE(app->SetClipboardText("copied").ok());
  EXPECT_EQ(shell->clipboard, "copied");
  app->LogUI("hello");
  EXPECT_NE(lines->get().find("[ui] hello\n"), std::string::npos);

  auto faq = app->GetFAQConfig();
  // The test sets no FAQ document on the backend, so this is the answer without remote content: no
  // topics, but still a description to show.
  EXPECT_EQ(faq["topics"], json::array());
  EXPECT_FALSE(faq["main_description"].get<std::string>().empty());
}

// bindings() maps method names to functions that take their arguments as one JSON array in call
// order. Going through it must give the same data and the same error texts as the direct calls.
TEST_F(AppTest, TheBridgeReachesTheFlows) {
  auto b = app->bindings();
  auto r = b.at("GetRequest")(json::array({"paid-1"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["data"]["request"]["simplified_status"], "paid");
  auto bad = b.at("UpdateSetting")(json::array({"vpn_type", "VLESS"}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), R"(invalid value "VLESS" for setting "vpn_type")");
  auto conns = b.at("GetConnections")(json::array());
  ASSERT_TRUE(conns.ok());
  EXPECT_EQ((*conns)[0]["key_type"], "tavrio");
  EXPECT_TRUE((*conns)[0]["localized_title"].is_null());
}

}  // namespace
}  // namespace tavrio::core
