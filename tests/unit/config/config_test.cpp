/*
 * Checks how the application settings are fetched, completed and queried. The fixture points the
 * mirror list at a fake backend; LoadAppConfig then tries the address from the environment, if
 * set, and the mirrors in order, takes the first document that decodes, and falls back to built-in
 * values. The other tests cover lookups in AppConfig, its JSON form, mirror addresses and the
 * sources of the routing loader. Mirrors, environment, log and loader settings are shared by the
 * whole process, so tests that change them must put them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/log.h"
#include "core/config/loader.h"
#include "core/config/mirrors.h"
#include "core/config/routing_sources.h"
#include "fakes/fake_backend.h"
#include "routing/loader.h"
#include "support/log_capture.h"

namespace tavrio::config {
namespace {

using fakes::FakeBackend;
using fakes::Reply;

class LoadAppConfigTest : public ::testing::Test {
 protected:
  // The backend must run first, since its address becomes part of the mirror addresses. The
  // variable is cleared so that a value from the surrounding shell can't add a source. If the
  // start fails, gtest skips the test body.
  void SetUp() override {
    ASSERT_TRUE(backend.Start().ok());
    unsetenv("AWG_CONFIG_URL");
    const std::string b = backend.BaseURL();
    // Three configuration bases and one download base, all on the backend. Tests pick a mirror by
    // serving a document under /m1/, /m2/ or /m3/; a path without one counts as a failed mirror.
    SetMirrors({{b + "/m1/", b + "/m2/", b + "/m3/"}, b + "/dl/"});
    lines = std::make_shared<tavrio::testing::LogCapture>();
    log::SetOutput(lines);
    log::SetTimestamps(false);
  }
  // Runs even when an assertion has ended the test early, which is why the shared state is put
  // back here and not in the tests.
  void TearDown() override {
    ResetMirrors();
    unsetenv("AWG_CONFIG_URL");
    log::Reset();
  }
  // gtest builds a new fixture object for each test, so documents and recorded requests don't
  // carry over.
  FakeBackend backend;
  std::shared_ptr<tavrio::testing::LogCapture> lines;
};

TEST_F(LoadAppConfigTest, NoMirrorGivesTheMinimalDefault) {
  AppConfig c = LoadAppConfig(Context::Background(), "tavrio");
  EXPECT_EQ(c.ProductName, "tavrio");
  ASSERT_EQ(c.Connections.size(), 1u);
  EXPECT_EQ(c.Connections[0].RelativePath, "client-api/v1/download-awg-key");
  EXPECT_EQ(c.Connections[0].KeyType, "");
  EXPECT_EQ(c.Connections[0].Title, "");
  EXPECT_EQ(c.APIBaseURL, "");
  EXPECT_EQ(c.SupportEmail, "");
  EXPECT_EQ(c.UpdateInfo.AvailableVersion, "1.0.0.0");
  // The table is filled once per process, so only the archive's name is fixed here.
  const std::string dl = c.UpdateInfo.DownloadURL;
  // The inner rfind gives the last slash and the outer one the slash before it, so the comparison
  // covers the last two parts of the path.
  EXPECT_EQ(dl.substr(dl.rfind('/', dl.rfind('/') - 1)), "/tavrio/tavrio-1.0.0.0.zip");
  EXPECT_EQ(c.RawJSON,
            R"({"product_name":"tavrio","api_base_url":"","support_link":"","is_change_server_enabled":false,)"
            R"("is_invite_code_on_login_enabled":false,"support_chat_url":"","update_info":{"available_version":"",)"
            R"("download_url":""},"connections":[{"title":"","localized_title":null,)"
            R"("relative_path":"client-api/v1/download-awg-key","key_type":"","is_local_routing_available":false,)"
            R"("local_routing_link":null}]})");
  // One request per mirror. Failed mirrors leave no line in the log.
  EXPECT_EQ(backend.Requests().size(), 3u);
  EXPECT_EQ(lines->get(), "");
}

TEST_F(LoadAppConfigTest, BuiltinRowsWithConnectionsAreUsedAsTheyAre) {
  AppConfig k = LoadAppConfig(Context::Background(), "kavund");
  EXPECT_EQ(k.ProductName, "kavund");
  EXPECT_FALSE(k.APIBaseURL.empty());
  ASSERT_EQ(k.Connections.size(), 1u);
  EXPECT_EQ(k.Connections[0].KeyType, "kavund");
  // Empty because a built-in row that has its own connections is returned directly, without a
  // generated document.
  EXPECT_EQ(k.RawJSON, "");
  // A product without a built-in row still gets one connection and its own name, but no download
  // address.
  AppConfig unknown = LoadAppConfig(Context::Background(), "nosuch");
  EXPECT_EQ(unknown.ProductName, "nosuch");
  EXPECT_EQ(unknown.UpdateInfo.DownloadURL, "");
  ASSERT_EQ(unknown.Connections.size(), 1u);
}

TEST_F(LoadAppConfigTest, FirstAnsweringMirrorWinsWithRepairs) {
  backend.SetDocument("/m1/tavrio/desktop/config.json", Reply{404, "nope"});
  // Leaves out the product name and update block, which have to be filled in, and carries an
  // unknown field "x", which must not make the decoding fail.
  const std::string doc = R"({"api_base_url":"https://api.example","connections":[{"key_type":"tavrio"}],"x":1})";
  backend.SetDocument("/m2/tavrio/desktop/config.json", Reply{200, doc});
  AppConfig c = LoadAppConfig(Context::Background(), "tavrio");
  EXPECT_EQ(c.APIBaseURL, "https://api.example");
  EXPECT_EQ(c.ProductName, "tavrio");                    // filled in
  EXPECT_EQ(c.UpdateInfo.AvailableVersion, "1.0.0.0");   // default update block
  // The raw text stays exactly as received, with the unknown field and without the values filled
  // in afterwards.
  EXPECT_EQ(c.RawJSON, doc);
  EXPECT_EQ(lines->get(), "[config] loaded from " + backend.BaseURL() + "/m2/tavrio/desktop/config.json\n");
  // Mirrors are asked one after another, and the search ends at the first usable answer.
  EXPECT_TRUE(backend.RequestsTo("/m3/tavrio/desktop/config.json").empty());
}

TEST_F(LoadAppConfigTest, LoadedUpdateBlockIsKeptWhenItHasADownloadURL) {
  backend.SetDocument("/m1/tavrio/desktop/config.json",
                      Reply{200, R"({"product_name":"other","update_info":{"available_version":"9","download_url":"u"}})"});
  AppConfig c = LoadAppConfig(Context::Background(), "tavrio");
  // The name in the document wins over the one asked for; only a missing name is filled in.
  EXPECT_EQ(c.ProductName, "other");
  EXPECT_EQ(c.UpdateInfo.AvailableVersion, "9");
  // An empty download_url replaces the whole block.
  backend.SetDocument("/m1/tavrio/desktop/config.json",
                      Reply{200, R"({"update_info":{"available_version":"9","download_url":""}})"});
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").UpdateInfo.AvailableVersion, "1.0.0.0");
}

TEST_F(LoadAppConfigTest, BadDocumentsAreSkipped) {
  // The first document is valid JSON with the wrong type for connections, the second is cut short.
  // Both come with status 200, so the decoding must fail for the third to be reached.
  backend.SetDocument("/m1/tavrio/desktop/config.json", Reply{200, R"({"connections":"nope"})"});
  backend.SetDocument("/m2/tavrio/desktop/config.json", Reply{200, R"({"api_base_url":)"});
  backend.SetDocument("/m3/tavrio/desktop/config.json", Reply{200, R"({"api_base_url":"third"})"});
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").APIBaseURL, "third");
}

TEST_F(LoadAppConfigTest, OverrideVariableGoesFirst) {
  backend.SetDocument("/over.json", Reply{200, R"({"api_base_url":"from-override"})"});
  backend.SetDocument("/m1/tavrio/desktop/config.json", Reply{200, R"({"api_base_url":"from-mirror"})"});
  const std::string url = backend.BaseURL() + "/over.json";
  // The blank and the newline around the address must be trimmed; the log line below shows it
  // without them.
  setenv("AWG_CONFIG_URL", (" " + url + "\n").c_str(), 1);
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").APIBaseURL, "from-override");
  EXPECT_EQ(lines->get(), "[config] AWG_CONFIG_URL override active: " + url + "\n[config] loaded from " + url + "\n");

  // Blank: ignored, three sources.
  setenv("AWG_CONFIG_URL", "  \t", 1);
  // Forgets the requests of the first load, so the check below sees only the load with the blank
  // variable.
  backend.ClearRequests();
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").APIBaseURL, "from-mirror");
  EXPECT_TRUE(backend.RequestsTo("/over.json").empty());

  // A failing override falls through to the mirrors.
  setenv("AWG_CONFIG_URL", (backend.BaseURL() + "/missing.json").c_str(), 1);
  // The address is requested from the backend, which has no document there, and the first mirror
  // then answers.
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").APIBaseURL, "from-mirror");
}

TEST_F(LoadAppConfigTest, SlowMirrorIsAbandonedAfterFiveSeconds) {
  backend.SetDocument("/m1/tavrio/desktop/config.json", Reply{200, R"({"api_base_url":"slow"})", "application/json", 6500});
  backend.SetDocument("/m2/tavrio/desktop/config.json", Reply{200, R"({"api_base_url":"fast"})"});
  // The steady clock is not moved by changes of the system time, so the difference is true elapsed
  // time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LoadAppConfig(Context::Background(), "tavrio").APIBaseURL, "fast");
  // The bound lies just under the 6500 of the slow reply: staying below it shows that the first
  // request was given up and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(6400));
}

TEST(AppConfigTest, AWGRelativePath) {
  auto conn = [](std::string key, std::string path) {
    Connection c;
    c.KeyType = std::move(key);
    c.RelativePath = std::move(path);
    return c;
  };
  struct Case {
    const char* name;
    std::vector<Connection> conns;
    std::string want;
  };
  // The path of a connection whose key matches the product name goes first, even behind others: "
  // tavrio " is trimmed and matches, and "//c/d" loses its leading slashes to give "c/d". If that
  // path is blank, the first non-blank path of another connection is used, here "e". When nothing
  // is left the fixed default path is returned.
  const Case cases[] = {
      {"none", {}, "client-api/v1/download-awg-key"},
      {"blank then slashed", {conn("x", "   "), conn("y", "/client-api/v1/download-awg-key")}, "client-api/v1/download-awg-key"},
      {"product key preferred", {conn("other", "a/b"), conn(" tavrio ", "//c/d")}, "c/d"},
      {"product key with blank path skipped", {conn("tavrio", ""), conn("z", "e")}, "e"},
      {"only blanks", {conn("tavrio", " "), conn("z", "")}, "client-api/v1/download-awg-key"},
  };
  for (const auto& c : cases) {
    AppConfig a;
    a.ProductName = "tavrio";
    a.Connections = c.conns;
    EXPECT_EQ(a.AWGRelativePath(), c.want) << c.name;
  }
}

TEST(AppConfigTest, LookupsAndVPNTypes) {
  AppConfig a;
  Connection c;
  c.KeyType = "Tavrio";
  a.Connections = {c};
  // The connection has no VPNType, yet the answer for awg is yes. The argument is trimmed and
  // compared without regard to case.
  EXPECT_TRUE(a.HasVPNType(" AWG "));
  EXPECT_FALSE(a.HasVPNType("vless"));
  // Key types, unlike VPN types, must match in case, so "tavrio" does not find "Tavrio".
  EXPECT_FALSE(a.ConnectionByKeyType("tavrio").has_value());
  EXPECT_TRUE(a.ConnectionByKeyType("Tavrio").has_value());
  Connection v;
  v.KeyType = "v";
  v.VPNType = " VLESS";
  a.Connections.push_back(v);
  // The stored " VLESS" is trimmed and compared without case too, not just the argument.
  EXPECT_TRUE(a.HasVPNType("vless"));
  EXPECT_TRUE(a.Connections[1].IsVLESS());
  EXPECT_FALSE(a.Connections[0].IsVLESS());
  models::Setting s;
  s.Key = "vpn_type";
  a.Settings = {s};
  EXPECT_TRUE(a.HasSetting("vpn_type"));
  // Setting keys are compared exactly, like key types.
  EXPECT_FALSE(a.HasSetting("VPN_TYPE"));
  EXPECT_FALSE(a.FindSetting("x").has_value());
}

TEST(AppConfigTest, JSONRoundTripKeepsNullsAndOmissions) {
  const char* doc =
      R"({"product_name":"p","api_base_url":"a","support_link":"","is_change_server_enabled":true,)"
      R"("is_invite_code_on_login_enabled":false,"support_chat_url":"","update_info":{"available_version":"1",)"
      R"("available_update_localized_text":{"en":"E","ru":"R"},"download_url":"d"},"connections":[{"title":"t",)"
      R"("localized_title":{"en":"T"},"relative_path":"r","relative_path_vless":"vless-api/x","key_type":"k",)"
      R"("vpn_type":"vless","is_local_routing_available":true,"local_routing_link":null}],)"
      R"("settings":[{"key":"vpn_type","type":"select","title":"T","default_value":"awg",)"
      R"("select_options":[{"label":"A","value":"awg"}]}],"is_background_config_refresh_enabled":true,)"
      R"("config_refresh_interval_minutes":60})";
  auto c = models::Decode<AppConfig>(doc);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // Compares the exact text, so the field order and the explicit null for local_routing_link must
  // survive, and a field lost in reading or writing would show.
  EXPECT_EQ(models::Marshal(c->ToJSON()), doc);
}

TEST(MirrorsTest, EnvironmentAndOverride) {
  // Drops a list set earlier, so that the variable set next decides the addresses.
  ResetMirrors();
  setenv("TAVRIO_MIRROR_BASES", "http://127.0.0.1:1/a, http://127.0.0.1:1/b/", 1);
  // One base lacks the closing slash, the other has it and follows a blank; both must give an
  // address with a single slash before the product.
  auto addrs = MirrorAddresses("tavrio", "help-config.json");
  ASSERT_EQ(addrs.size(), 2u);
  EXPECT_EQ(addrs[0], "http://127.0.0.1:1/a/tavrio/desktop/help-config.json");
  EXPECT_EQ(addrs[1], "http://127.0.0.1:1/b/tavrio/desktop/help-config.json");
  unsetenv("TAVRIO_MIRROR_BASES");
  // The count changes from two to three without another reset, so the variable is not remembered
  // from the earlier call.
  EXPECT_EQ(MirrorAddresses("tavrio", "config.json").size(), 3u);
  SetMirrors({{"http://x"}, "http://d"});
  // A list set in code replaces the built-in one as a whole, leaving one address instead of three.
  EXPECT_EQ(MirrorAddresses("p", "config.json"), std::vector<std::string>{"http://x/p/desktop/config.json"});
  ResetMirrors();
}

TEST(RoutingSourcesTest, TheLoaderFetchesTheProductSourcesWithItsUserAgent) {
  FakeBackend backend;
  ASSERT_TRUE(backend.Start().ok());
  // Only this source gets a usable reply. Its first line is a comment, which must not become a
  // prefix.
  backend.Override("/blocks/ipblocks/data/countries/ru.zone", [](const fakes::RecordedRequest&) {
    return Reply{200, "# zone\n5.16.0.0/13\n", "text/plain"};
  });
  const std::string b = backend.BaseURL();
  // Changes the process-wide loader settings: the two bases are joined with fixed paths into the
  // default sources, and the user agent checked below is set along with them.
  InstallRoutingSettings({b + "/raw/", b + "/blocks/"});
  EXPECT_EQ(routing::CurrentLoaderSettings().defaultSources,
            (std::vector<std::string>{b + "/raw/lumeno/amnezia/local.json",
                                      b + "/blocks/ipblocks/data/countries/ru.zone"}));
  // The empty argument makes the loader use the default sources installed above.
  auto r = routing::Load(Context::Background(), {});
  // The settings are put back before the assertions, because a failing ASSERT leaves the test at
  // once.
  routing::SetLoaderSettings({});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Source, "network");
  ASSERT_EQ(r->Prefixes.size(), 1u);
  EXPECT_EQ(r->Prefixes[0].String(), "5.16.0.0/13");
  // The raw-file source answered 404 first; both carried the product's agent.
  const auto reqs = backend.Requests();
  // Must hold before the first request is read by index.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/raw/lumeno/amnezia/local.json");
  for (const auto& req : reqs) EXPECT_EQ(req.Header("user-agent"), "corvane-bypass/1.0");
}

TEST(RoutingSourcesTest, BuiltInBases) {
  // Empty bases select the built-in public addresses. Only the list is built here, so the test
  // needs no network.
  EXPECT_EQ(RoutingSources({}),
            (std::vector<std::string>{
                "https://raw.githubusercontent.com/corvane/public/main/lumeno/amnezia/local.json",
                "https://www.ipdeny.com/ipblocks/data/countries/ru.zone"}));
}

}  // namespace
}  // namespace tavrio::config
