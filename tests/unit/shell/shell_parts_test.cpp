// The window shells' shared parts: embedded-file lookup, the bridge's
// request guard, the page message protocol and the single-instance hand-over.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "shell/common/assets.h"
#include "shell/common/dispatch.h"
#include "shell/gtk/page_protocol.h"
#include "shell/gtk/single_instance.h"
#include "shell/headless/request_guard.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

TEST(Assets, LookupMapsURLPathsOntoTheUITree) {
  EmbeddedFS fs({{"frontend/dist/index.html", "INDEX"},
                 {"frontend/dist/assets/app.js", "JS"},
                 {"frontend/dist/assets/logo.svg", "SVG"},
                 {"secret.txt", "SECRET"}});
  struct {
    const char* path;
    const char* body;  // nullptr: not served
    const char* type;
  } cases[] = {
      {"/", "INDEX", "text/html; charset=utf-8"},
      {"/index.html", "INDEX", "text/html; charset=utf-8"},
      {"/assets/app.js", "JS", "text/javascript; charset=utf-8"},
      {"/assets/app.js?v=1#x", "JS", "text/javascript; charset=utf-8"},
      {"/assets/logo.svg", "SVG", "image/svg+xml"},
      {"/dashboard", "INDEX", "text/html; charset=utf-8"},  // the page's own route
      {"/profile/settings", "INDEX", "text/html; charset=utf-8"},
      {"/assets/missing.js", nullptr, ""},
      {"/../secret.txt", nullptr, ""},
      {"/assets/../index.html", nullptr, ""},
      {"/./index.html", nullptr, ""},
      {"/..", nullptr, ""},
      {"/assets\\app.js", nullptr, ""},
  };
  for (const auto& tc : cases) {
    auto a = LookupAsset(fs, tc.path);
    if (!tc.body) {
      EXPECT_FALSE(a.has_value()) << tc.path;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << tc.path;
    EXPECT_EQ(a->body, tc.body) << tc.path;
    EXPECT_EQ(a->contentType, tc.type) << tc.path;
  }
  EXPECT_FALSE(LookupAsset(EmbeddedFS(), "/").has_value());
  EXPECT_EQ(ContentTypeFor("a/B.PNG"), "image/png");
  EXPECT_EQ(ContentTypeFor("a.b/noext"), "application/octet-stream");
}

TEST(Dispatch, UnknownMethodsAndThrowingMethodsBecomeErrors) {
  core::Bindings b;
  b["Ok"] = [](const json& a) -> Result<json> { return json(a.size()); };
  b["Throws"] = [](const json&) -> Result<json> { throw std::runtime_error("boom"); };
  EXPECT_EQ(*Dispatch(b, "Ok", json::array({1, 2})), 2);
  EXPECT_EQ(Dispatch(b, "Nope", json::array()).error().Text(), "unknown method \"Nope\"");
  EXPECT_EQ(Dispatch(b, "Throws", json::array()).error().Text(), "Throws: boom");
}

TEST(RequestGuard, Verdicts) {
  const std::string tok(64, 'a');
  RequestGuard g(tok, "127.0.0.1", 8080);
  RequestGuard g6(tok, "::1", 8080);
  using V = RequestGuard::Verdict;
  struct {
    const char* name;
    const RequestGuard& guard;
    bridgeRequest req;
    V want;
  } cases[] = {
      {"header token", g, {"127.0.0.1:8080", std::nullopt, tok, std::nullopt, std::nullopt}, V::Allow},
      {"query token", g, {"127.0.0.1:8080", std::nullopt, std::nullopt, tok, std::nullopt}, V::Allow},
      {"cookie token", g, {"127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, "a=b; tavrio_bridge_token=" + tok},
       V::Allow},
      {"localhost any case", g, {"LocalHost:8080", "http://localhost:8080", tok, std::nullopt, std::nullopt}, V::Allow},
      {"wrong header, right query", g, {"127.0.0.1:8080", std::nullopt, "x", tok, std::nullopt}, V::Allow},
      {"ipv6 host", g6, {"[::1]:8080", "http://[::1]:8080", tok, std::nullopt, std::nullopt}, V::Allow},
      {"no token", g, {"127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, V::BadToken},
      {"empty token", g, {"127.0.0.1:8080", std::nullopt, "", std::nullopt, std::nullopt}, V::BadToken},
      {"prefix of token", g, {"127.0.0.1:8080", std::nullopt, tok.substr(1), std::nullopt, std::nullopt}, V::BadToken},
      {"cookie of other name", g, {"127.0.0.1:8080", std::nullopt, std::nullopt, std::nullopt, "xtavrio_bridge_token=" + tok},
       V::BadToken},
      {"missing host", g, {std::nullopt, std::nullopt, tok, std::nullopt, std::nullopt}, V::BadHost},
      {"host without port", g, {"127.0.0.1", std::nullopt, tok, std::nullopt, std::nullopt}, V::BadHost},
      {"rebinding name", g, {"attacker.example:8080", std::nullopt, tok, std::nullopt, std::nullopt}, V::BadHost},
      {"other loopback", g, {"127.0.0.2:8080", std::nullopt, tok, std::nullopt, std::nullopt}, V::BadHost},
      {"foreign origin", g, {"127.0.0.1:8080", "http://attacker.example", tok, std::nullopt, std::nullopt}, V::BadOrigin},
      {"origin other port", g, {"127.0.0.1:8080", "http://127.0.0.1:8081", tok, std::nullopt, std::nullopt},
       V::BadOrigin},
      {"origin with path", g, {"127.0.0.1:8080", "http://127.0.0.1:8080/", tok, std::nullopt, std::nullopt},
       V::BadOrigin},
  };
  for (const auto& tc : cases) EXPECT_EQ(tc.guard.Check(tc.req), tc.want) << tc.name;
  EXPECT_EQ(RequestGuard::CookieValue(" a = 1 ;b=2;;c", "b"), "2");
  EXPECT_EQ(RequestGuard::CookieValue("a=1", "b"), std::nullopt);
}

TEST(PageProtocol, ParsesCallsAndWindowOperations) {
  auto m = ParsePageMessage(R"({"kind":"call","id":17,"method":"GetAWGStatus","args":["x",1]})");
  ASSERT_TRUE(std::holds_alternative<pageCall>(m));
  EXPECT_EQ(std::get<pageCall>(m).id, 17);
  EXPECT_EQ(std::get<pageCall>(m).method, "GetAWGStatus");
  EXPECT_EQ(std::get<pageCall>(m).args, json::array({"x", 1}));

  m = ParsePageMessage(R"({"kind":"call","id":2,"method":"X"})");
  ASSERT_TRUE(std::holds_alternative<pageCall>(m));
  EXPECT_EQ(std::get<pageCall>(m).args, json::array());

  m = ParsePageMessage(R"({"kind":"window","op":"openURL","arg":"https://a.example/"})");
  ASSERT_TRUE(std::holds_alternative<pageWindowOp>(m));
  EXPECT_EQ(std::get<pageWindowOp>(m).op, "openURL");
  EXPECT_EQ(std::get<pageWindowOp>(m).arg, "https://a.example/");

  for (const char* bad : {"", "null", "[]", R"({"kind":"call","method":"X"})", R"({"kind":"call","id":"1","method":"X"})",
                          R"({"kind":"call","id":1.5,"method":"X"})", R"({"kind":"call","id":1,"method":"X","args":{}})",
                          R"({"kind":"window"})", R"({"kind":"other"})"}) {
    EXPECT_TRUE(std::holds_alternative<pageInvalid>(ParsePageMessage(bad))) << bad;
  }
}

TEST(PageProtocol, ScriptsEmbedValuesSafely) {
  EXPECT_EQ(ResolveScript(3, json{{"a", 1}}), R"(window.__tavrioNative.resolve(3,{"a":1});)");
  EXPECT_EQ(ResolveScript(4, nullptr), "window.__tavrioNative.resolve(4,null);");
  // Quotes, line breaks, U+2028 and non-ASCII cannot end the string early.
  EXPECT_EQ(RejectScript(5, "a\"b\n\u2028ё</script>"),
            R"(window.__tavrioNative.reject(5,"a\"b\n\u2028\u0451</script>");)");
  EXPECT_EQ(EventScript("update_progress", json::array({"download", 50})),
            R"(window.__tavrioNative.event("update_progress",["download",50]);)");
  EXPECT_EQ(EventScript("x", "single"), R"(window.__tavrioNative.event("x",["single"]);)");
}

TEST(PageProtocol, OnlyWebAddressesOpenInTheBrowser) {
  struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://t.me/tavrio", true},   {"HTTP://example.org/x?y=1", true}, {"http://a", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false},     {"tg://resolve?domain=x", false},
      {"https://", false},             {"https:///path", false},           {"//example.org", false},
      {"https://a.example/ b", false}, {"", false},                        {"mailto:a@b.c", false},
  };
  for (const auto& tc : cases) EXPECT_EQ(IsBrowsableURL(tc.url), tc.ok) << tc.url;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrio-si-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(SingleInstanceTest, SecondLaunchHandsItsArgumentsToTheFirst) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  std::string gotCwd;
  auto first = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {}, "/", [&](const auto& args, const auto& cwd) {
    std::lock_guard lk(mu);
    got.push_back(args);
    gotCwd = cwd;
    cv.notify_all();
  });
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ((*first)->role(), SingleInstance::Role::Primary);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/p-desktop-single-instance.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the socket is private to the user";

  auto second = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {"--x", "ü y"}, "/work/dir", nullptr);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)->role(), SingleInstance::Role::HandedOver);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(5), [&] { return !got.empty(); }));
    EXPECT_EQ(got[0], (std::vector<std::string>{"--x", "ü y"}));
    EXPECT_EQ(gotCwd, "/work/dir");
  }

  // Another identifier is independent.
  auto other = SingleInstance::Acquire(dir_, "q-desktop-single-instance", {}, "/", nullptr);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->role(), SingleInstance::Role::Primary);

  // Once the first ends, the next launch becomes the primary one.
  first->reset();
  auto third = SingleInstance::Acquire(dir_, "p-desktop-single-instance", {}, "/", nullptr);
  ASSERT_TRUE(third.ok()) << third.error().Text();
  EXPECT_EQ((*third)->role(), SingleInstance::Role::Primary);
}

}  // namespace
}  // namespace tavrio::shell
