// The backend and the content mirrors misbehaving as real networks do:
// unreachable, answering slower than every limit, answering garbage, or
// answering a large error page. Every account call must fail with its
// documented error, quickly and with a short text; every content call must
// fall back to its built-in data; the stored user data and preferences must
// come out byte for byte as they went in.
//
// Limits are shortened where a stalled answer must run into them (backend
// client and per-mirror limit 300 ms, prefix lists under a 300 ms context),
// so the call ends through the limit, which the error says (deadline
// exceeded). Every other fault runs under a generous limit, so that a busy
// machine reading a 1 MiB page slowly cannot turn its error into a timeout.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/log.h"
#include "core/config/loader.h"
#include "core/config/mirrors.h"
#include "core/content/countries.h"
#include "core/content/faq.h"
#include "core/storage/file_storage.h"
#include "fakes/fake_backend.h"
#include "routing/loader.h"
#include "support/log_capture.h"
#include "unit/account/test_app.h"
#include "platform/files.h"

namespace tavrio::core {
namespace {

using fakes::FakeBackend;
using fakes::Fault;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kStallLimit = 300ms;
constexpr auto kLimit = 20s;
// No error text that quotes a foreign body grows past this.
constexpr size_t kLongestErrorText = 400;

// A loopback port that refuses every connection: bound, never listening,
// kept for the life of the object so no one else can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~RefusingPort() { close(fd_); }
  const std::string& URL() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

enum class Kind { kUnreachable, kStalled, kGarbage, kErrorPage };

struct FaultCase {
  const char* name;
  Kind kind;
  std::string wantPrefix;  // of every account call's error
};

class FaultMatrixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavrio-faults-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
      setenv(v, (root + "/" + v).c_str(), 1);
    }
    unsetenv("AWG_CONFIG_URL");
    auto st = storage::FileStorage::InFolder(root + "/store");
    ASSERT_TRUE(st.ok());
    store = *st;
    lines = std::make_shared<testing::LogCapture>();
    log::SetOutput(lines);
    log::SetTimestamps(false);
  }
  void TearDown() override {
    log::Reset();
    config::ResetMirrors();
    routing::SetLoaderSettings({});
    std::filesystem::remove_all(root);
  }

  // An application whose backend and mirrors are all at `base`.
  std::shared_ptr<TestApp> appAt(const std::string& base, std::chrono::milliseconds limit = kLimit) {
    config::SetMirrors({{base + "/m/"}, base + "/dl/", limit});
    auto cfg = std::make_shared<config::AppConfig>();
    cfg->ProductName = "tavrio";
    cfg->APIBaseURL = base;
    config::Connection c;
    c.KeyType = "tavrio";
    cfg->Connections = {c};
    cfg->Settings = {
        models::Setting{"vpn_type", "select", "Протокол", "", "awg", {{"AWG", "awg"}, {"VLESS", "vless"}}}};
    auto app = std::make_shared<TestApp>(store, cfg, std::make_shared<FakeManager>(), limit);
    app->Startup(shell);
    return app;
  }

  std::string root;
  std::shared_ptr<storage::FileStorage> store;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<testing::LogCapture> lines;
};

TEST_F(FaultMatrixTest, AccountCallsFailWithTheirErrorsContentFallsBackAndNothingStoredChanges) {
  // What the user has on disk before the network goes bad.
  {
    FakeBackend healthy;
    ASSERT_TRUE(healthy.Start().ok());
    auto app = appAt(healthy.BaseURL());
    json request = {{"public_request_id", "paid-1"},
                    {"simplified_status", "paid"},
                    {"paid_until", "2099-01-01T00:00:00Z"},
                    {"payment_link", "https://pay.example/paid-1"},
                    {"user", {{"email", "anna@example.test"}}}};
    ASSERT_TRUE(app->SaveUserData(request).ok());
    ASSERT_TRUE(
        app->SavePreferences(json{{"selected_key_type", "tavrio"}, {"selected_iso_country_code", "NL"}})
            .ok());
    ASSERT_TRUE(app->UpdateSetting("vpn_type", "vless").ok());
  }
  const std::string userBefore = platform::ReadFile(store->filePath()).value_or("");
  const std::string prefsBefore = platform::ReadFile(store->prefsFilePath()).value_or("");
  ASSERT_FALSE(userBefore.empty());
  ASSERT_FALSE(prefsBefore.empty());

  const std::string key = vpnKey(R"({"api_key":"paid-1"})");
  const FaultCase faults[] = {
      {"backend and mirrors unreachable", Kind::kUnreachable, "failed to execute request: "},
      {"backend and mirrors slower than every limit", Kind::kStalled, "failed to execute request: "},
      {"backend and mirrors answering garbage", Kind::kGarbage, "failed to decode response: "},
      {"backend and mirrors answering a 1 MiB error page", Kind::kErrorPage,
       "API error (status 502): <html><body>xxx"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    RefusingPort refusing;
    FakeBackend backend;
    std::string base = refusing.URL();
    if (f.kind != Kind::kUnreachable) {
      ASSERT_TRUE(backend.Start().ok());
      backend.SetFault(f.kind == Kind::kStalled   ? Fault::kStall
                       : f.kind == Kind::kGarbage ? Fault::kGarbage
                                                  : Fault::kErrorPage);
      base = backend.BaseURL();
    }
    const std::chrono::milliseconds limit = f.kind == Kind::kStalled ? kStallLimit : kLimit;
    auto app = appAt(base, limit);

    struct Call {
      const char* name;
      std::function<Status()> run;
    };
    auto status = [](const auto& r) { return r.ok() ? OK() : Status(r.error()); };
    const Call calls[] = {
        {"LoginWithVPNKey", [&] { return status(app->LoginWithVPNKey(key)); }},
        {"GetRequest", [&] { return status(app->GetRequest("paid-1")); }},
        {"DownloadAWGKey", [&] { return status(app->DownloadAWGKey("paid-1", "", false)); }},
        {"ForceBindPublicRequest", [&] { return status(app->ForceBindPublicRequest("paid-1")); }},
        {"GetOTPCode", [&] { return status(app->GetOTPCode("anna@example.test", "mobile_request", "")); }},
        {"CheckOTPCode", [&] { return status(app->CheckOTPCode("anna@example.test", "1234")); }},
        {"CheckChangeServer", [&] { return status(app->CheckChangeServer("paid-1", "tavrio", "NL")); }},
        {"ChangeServer", [&] { return status(app->ChangeServer("paid-1", "tavrio", "NL")); }},
    };
    for (const auto& c : calls) {
      SCOPED_TRACE(c.name);
      const Status st = c.run();
      ASSERT_FALSE(st.ok());
      const std::string text = st.error().Text();
      EXPECT_EQ(text.rfind(f.wantPrefix, 0), 0u) << text.substr(0, 300);
      EXPECT_LE(text.size(), kLongestErrorText) << text.substr(0, 300);
      if (f.kind == Kind::kStalled) {
        EXPECT_TRUE(IsDeadlineExceeded(st.error())) << text;
      }
    }

    // Content: the backend's country list falls back to the mirrors, the
    // mirrors to the built-in rows; the FAQ and the configuration likewise.
    EXPECT_EQ(app->GetCountries(), json(models::ListToJSON(countries::BuiltinCountries().at("tavrio"))));
    EXPECT_NE(lines->get().find("[ui] GetCountries API failed, falling back: " + f.wantPrefix),
              std::string::npos);
    EXPECT_EQ(app->GetFAQConfig()["main_description"], faq::BuiltinFAQ().at("tavrio").MainDescription);
    EXPECT_EQ(models::Marshal(config::LoadAppConfig(Context::Background(), "tavrio").ToJSON()),
              models::Marshal(config::buildSources("tavrio").second.ToJSON()));

    // Prefix lists: both sources bad, the embedded snapshot serves.
    auto prefixes = routing::Load(Context::WithTimeout(Context::Background(), limit),
                                  {base + "/lists/a.json", base + "/lists/b.zone"});
    ASSERT_TRUE(prefixes.ok()) << prefixes.error().Text();
    EXPECT_EQ(prefixes->Source, routing::kSourceBundled);
    EXPECT_FALSE(prefixes->Prefixes.empty());

    // Log lines quote foreign bodies short too.
    const std::string logged = lines->get();
    EXPECT_EQ(logged.find(std::string(kLongestErrorText, 'x')), std::string::npos);

    EXPECT_EQ(platform::ReadFile(store->filePath()).value_or(""), userBefore);
    EXPECT_EQ(platform::ReadFile(store->prefsFilePath()).value_or(""), prefsBefore);
    backend.Stop();
  }
}

}  // namespace
}  // namespace tavrio::core
