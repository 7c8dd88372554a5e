// The application object: guard texts before start-up, the JSON binding of
// the methods, the start-up publication of its services under concurrent
// callers, the active-manager rules and the disconnect's record handling.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/app/shared_app.h"
#include "tunnel/manager.h"

namespace tavrio::core {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class fakeManager : public tunnel::Manager {
 public:
  fakeManager(std::string status, uint32_t ifindex) : status_(std::move(status)), ifindex_(ifindex) {}
  Status Connect(const Context&, const std::string&) override { return OK(); }
  // The attempt is counted before it may fail, so tests can see that a manager was asked even when
  // it answered with an error.
  Status Disconnect(const Context&) override {
    ++disconnects;
    if (failDisconnect) return Error("disconnect failed");
    return OK();
  }
  // The status is fixed at construction; Connect and Disconnect do not change it. That makes an
  // answer show which manager was asked.
  Result<tunnel::Status> GetStatus(const Context&) override { return status_; }
  Result<bool> IsConnected(const Context&) override { return status_ == tunnel::StatusConnected; }
  uint32_t TunnelInterfaceIndex() override { return ifindex_; }

  // Atomic because the managers are also used from several threads at once.
  std::atomic<int> disconnects{0};
  bool failDisconnect = false;

 private:
  std::string status_;
  uint32_t ifindex_;
};

// Shell double that writes every kind of call into one list, so a test can check the order across
// window, clipboard and event calls. The lock is needed because the concurrency test calls it from
// many threads.
class fakeShell : public ShellHandle {
 public:
  Context Ctx() const override { return ctx_; }
  // Name and payload are joined without a separator: "awg_blocked" with an empty array becomes
  // "event:awg_blocked[]".
  void EmitEvent(const std::string& name, const json& values) override { record("event:" + name + values.dump()); }
  Status SetClipboardText(const std::string& t) override {
    record("clipboard:" + t);
    return OK();
  }
  void Show() override { record("show"); }
  void Unminimise() override { record("unminimise"); }
  void SetAlwaysOnTop(bool on) override { record(on ? "top:on" : "top:off"); }
  void Quit() override { record("quit"); }
  std::vector<std::string> ops() {
    std::lock_guard lk(mu_);
    return ops_;
  }

 private:
  void record(std::string s) {
    std::lock_guard lk(mu_);
    ops_.push_back(std::move(s));
  }
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::vector<std::string> ops_;
};

// The application object with tunnel-manager doubles and no network,
// storage or file-writing steps.
class testApp : public SharedApp {
 public:
  // No storage and no configuration. The storage guards can therefore be tested, and any step that
  // would read the configuration has to be overridden below.
  testApp() : SharedApp("tavrio", nullptr, nullptr) {}

  // The two managers differ in both status and interface index, so each answer shows which of them
  // it came from.
  std::shared_ptr<fakeManager> awgFake = std::make_shared<fakeManager>("connected", 7);
  std::shared_ptr<fakeManager> vlessFake = std::make_shared<fakeManager>("disconnected", 9);
  // Stretches the time Startup spends building the managers, to give other threads a chance to
  // look in the middle of it.
  std::chrono::milliseconds buildDelay{0};
  // Stands in for the configured connections: configHasVPNType answers from this set. It is empty
  // by default, so no kind counts as offered.
  std::set<std::string> offeredKinds;
  std::atomic<int> builds{0};

  std::pair<Manager, Manager> buildTunnelManagers(const std::string&) override {
    ++builds;
    std::this_thread::sleep_for(buildDelay);
    return {awgFake, vlessFake};
  }
  std::shared_ptr<api::Client> newAPIClient(const std::string&, const std::shared_ptr<http::Client>&, int) const override {
    return nullptr;
  }
  std::shared_ptr<http::Client> newBypassHTTPClient() override { return nullptr; }
  // The offset makes the two halves of the index pair distinguishable. Interface 7 gives {107, 7}:
  // first the resolved bypass index, then the tunnel's own.
  uint32_t resolveBypassIfindex(uint32_t t) const override { return t + 100; }
  void startWatcher() override {}
  void logConfig() const override {}
  void removeLeftoverUpdateScript() override {}
  void registerRemovalEntryIfInstalled() override {}
  bool configHasVPNType(const std::string& kind) const override { return offeredKinds.count(kind) > 0; }

  // Fills hash and snapshot with non-empty values, so that a later recordCleared() proves
  // something was really removed.
  void setRecord() {
    std::lock_guard lk(reconnectMu);
    lastConfigHash = std::string(64, 'a');
    lastConnect = {true, "req", "awg-key", "de", {true, "awg"}};
  }
  bool recordCleared() {
    std::lock_guard lk(reconnectMu);
    // Both halves must be gone; a hash left without its snapshot, or the reverse, counts as not
    // cleared.
    return lastConfigHash.empty() && lastConnect == connectSnapshot{};
  }
};

class App : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one home folder, while each test has its own
  // application and shell.
  static void SetUpTestSuite() {
    // Start-up writes the device identifier and log files: keep them in a
    // private folder.
    char tmpl[] = "/tmp/tavrio-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // setenv copies the value, so the local array may go out of scope afterwards.
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"}) setenv(v, tmpl, 1);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(home_); }

  // Calls a method by name with JSON arguments through the binding table, so argument decoding is
  // tested along with the method. A name that is not bound gives an error and not a crash.
  Result<json> call(const std::string& method, const json& args = json::array()) {
    auto b = bindings_.find(method);
    if (b == bindings_.end()) return Error("not bound: " + method);
    return b->second(args);
  }

  // Must be declared before bindings_, which is built from it; members are initialised in the
  // order of their declaration.
  std::shared_ptr<testApp> app_ = std::make_shared<testApp>();
  Bindings bindings_ = app_->bindings();
  std::shared_ptr<fakeShell> shell_ = std::make_shared<fakeShell>();
  static inline std::string home_;
};

TEST_F(App, EveryMethodIsBound) {
  const char* methods[] = {
      "LoginWithVPNKey", "ForceBindPublicRequest", "GetRequest", "DownloadAWGKey", "GetOTPCode", "CheckOTPCode",
      "SaveUserData", "LoadUserData", "ClearUserData", "SavePreferences", "LoadPreferences", "ConnectAWG",
      "ConnectAWGWithOptions", "DisconnectAWG", "GetAWGStatus", "IsAWGConnected", "GetConnections", "GetSettings",
      "GetSettingValues", "GetSettingValue", "UpdateSetting", "GetCountries", "CheckChangeServer", "ChangeServer",
      "GetFAQConfig", "GetSupportLink", "GetSupportEmail", "GetSupportChatURL", "GetTelegramChannelLink",
      "GetProfileBotLink", "IsChangeServerEnabled", "IsInviteCodeOnLoginEnabled", "IsBackgroundConfigRefreshEnabled",
      "GetConfigRefreshIntervalMinutes", "GenerateSupportInfo", "GetSystemInfo", "GenerateHWID", "SetClipboardText",
      "LogUI", "GetAppVersion", "CheckForUpdate", "IsRequiredUpdate", "GetUpdateInfo", "GetAvailableUpdateText",
      "GetRequiredUpdateText", "ApplyUpdate", "ApplyRequiredUpdate", "StartInstallIfNeeded", "Startup"};
  for (const char* m : methods) EXPECT_TRUE(bindings_.count(m)) << m;
  // With the loop above this makes the list exact in both directions: the loop finds a missing
  // binding, the size finds an extra one. A new bound method has to be added to the list.
  EXPECT_EQ(bindings_.size(), std::size(methods));
}

// The application is never started here, so each method has to answer with its own guard text and
// not touch a service that does not exist yet. "request is nil" for SaveUserData shows that the
// argument is checked before the storage.
TEST_F(App, GuardTextsBeforeStartup) {
  struct {
    const char* method;
    // A braced list becomes a JSON object only if every element is a pair that starts with a text;
    // otherwise it is an array. So {"id", "k", "de"} is an array of three, and {{{"language",
    // "ru"}}} is an array holding one object.
    json args;
    const char* error;
  } cases[] = {
      {"LoginWithVPNKey", {"vpn://x"}, "API client is not initialized"},
      {"ForceBindPublicRequest", {""}, "API client is not initialized"},
      {"GetRequest", {"id"}, "API client is not initialized"},
      {"DownloadAWGKey", {"id", "de", true}, "API client is not initialized"},
      {"GetOTPCode", {"a@b.c", "login", ""}, "API client is not initialized"},
      {"CheckOTPCode", {"a@b.c", "123456"}, "API client is not initialized"},
      {"CheckChangeServer", {"id", "k", "de"}, "API client is not initialized"},
      {"ChangeServer", {"id", "k", "de"}, "API client is not initialized"},
      {"ConnectAWG", {"id", "k", "de"}, "API client is not initialized"},
      {"ConnectAWGWithOptions", {"id", "k", "de", {{"local_route", true}}}, "API client is not initialized"},
      {"GetAWGStatus", json::array(), "tunnel manager is not initialized"},
      {"IsAWGConnected", json::array(), "tunnel manager is not initialized"},
      {"LoadUserData", json::array(), "storage is not initialized"},
      {"ClearUserData", json::array(), "storage is not initialized"},
      {"LoadPreferences", json::array(), "storage is not initialized"},
      {"SavePreferences", {{{"language", "ru"}}}, "storage is not initialized"},
      {"SaveUserData", {nullptr}, "request is nil"},
      {"SaveUserData", {{{"public_request_id", "x"}}}, "storage is not initialized"},
      {"UpdateSetting", {"vpn_type", "awg"}, "storage is not initialized"},
      {"SetClipboardText", {"text"}, "context is nil"},
      {"Startup", json::array(), "Startup is run by the window shell only"},
  };
  for (const auto& tc : cases) {
    auto r = call(tc.method, tc.args);
    ASSERT_FALSE(r.ok()) << tc.method;
    EXPECT_EQ(r.error().Text(), tc.error) << tc.method;
  }
  app_->focusWindow();  // nothing to focus yet; must not fail
  EXPECT_EQ(app_->getActiveMgr(), nullptr);
  // Without managers both indexes are 0, not an error.
  EXPECT_EQ(app_->bypassInterfaceIndexes(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

// GenerateSupportInfo serves as the sample because it takes four texts, prints them back and needs
// no service. Missing and null arguments decode as empty texts. Argument numbers in the errors
// count from 1, so {"r", 5} is refused at argument 2.
TEST_F(App, ArgumentsDecodeFromAJSONArray) {
  struct {
    const char* name;
    json args;
    // The expected value decides the branch: with a result the answer must match it exactly,
    // without one the error only has to contain the given text.
    std::optional<json> result;  // nullopt: an error containing `error`
    const char* error;
  } cases[] = {
      {"four texts", {"r", "d", "c", "s"}, json("Public Request ID: r\nDevice ID: d\nClient IP: c\nServer IP: s"), ""},
      {"missing trailing arguments are empty", {"r"},
       json("Public Request ID: r\nDevice ID: \nClient IP: \nServer IP: "), ""},
      {"null is empty", {nullptr, "d", nullptr, nullptr},
       json("Public Request ID: \nDevice ID: d\nClient IP: \nServer IP: "), ""},
      {"no arguments at all", nullptr, json("Public Request ID: \nDevice ID: \nClient IP: \nServer IP: "), ""},
      {"wrong type", {"r", 5}, std::nullopt, "GenerateSupportInfo: invalid argument 2"},
      {"too many", {"a", "b", "c", "d", "e"}, std::nullopt, "GenerateSupportInfo takes 4 arguments, got 5"},
      {"an object for a text", json::array({json{{"a", 1}}}), std::nullopt, "GenerateSupportInfo: invalid argument 1"},
      {"object instead of array", json{{"a", 1}}, std::nullopt, "arguments must be a JSON array"},
  };
  for (const auto& tc : cases) {
    auto r = call("GenerateSupportInfo", tc.args);
    if (tc.result) {
      ASSERT_TRUE(r.ok()) << tc.name << ": " << r.error().Text();
      EXPECT_EQ(*r, *tc.result) << tc.name;
    } else {
      ASSERT_FALSE(r.ok()) << tc.name;
      EXPECT_NE(r.error().Text().find(tc.error), std::string::npos) << tc.name << ": " << r.error().Text();
    }
  }
  // A method without a result answers null; booleans and maps keep their JSON form.
  EXPECT_EQ(*call("LogUI", {"from the page"}), json(nullptr));
  // Getting as far as the client guard shows that `false` was accepted as a flag.
  EXPECT_EQ(call("DownloadAWGKey", {"id", "de", false}).error().Text(), "API client is not initialized");
  EXPECT_FALSE(call("DownloadAWGKey", {"id", "de", "yes"}).ok()) << "a text is no flag";
  EXPECT_TRUE(call("GetSystemInfo").value().is_object());
  EXPECT_EQ(*call("GetAppVersion"), json(app_->GetAppVersion()));
}

TEST_F(App, StartupPublishesManagersAndFocusWindowRaisesOnce) {
  app_->Startup(shell_);
  app_->Startup(std::make_shared<fakeShell>());  // later calls change nothing
  // One build for two calls. The shell of the second call is not taken over either: the operations
  // checked below arrive at shell_.
  EXPECT_EQ(app_->builds, 1);

  EXPECT_EQ(*call("GetAWGStatus"), "connected");
  EXPECT_EQ(*call("IsAWGConnected"), true);
  EXPECT_EQ(app_->getActiveMgr(), app_->awgFake);
  // The two questions differ before the first connect: getActiveMgr falls back to the AWG manager,
  // while activeMgrSnapshot reports that none has been chosen.
  EXPECT_EQ(app_->activeMgrSnapshot(), nullptr);
  EXPECT_EQ(app_->bypassInterfaceIndexes(), (std::pair<uint32_t, uint32_t>{107, 7}));

  app_->setActiveMgr(app_->vlessFake);
  EXPECT_EQ(app_->getActiveMgr(), app_->vlessFake);
  EXPECT_EQ(app_->activeMgrSnapshot(), app_->vlessFake);
  EXPECT_EQ(*call("GetAWGStatus"), "disconnected");
  // The indexes follow the active manager: VLESS has interface 9, so the pair changes from {107,
  // 7} to {109, 9}.
  EXPECT_EQ(app_->bypassInterfaceIndexes(), (std::pair<uint32_t, uint32_t>{109, 9}));

  app_->focusWindow();
  // Topmost is switched on and straight off again, so the window is brought to the front but does
  // not stay above the others.
  EXPECT_EQ(shell_->ops(), (std::vector<std::string>{"unminimise", "show", "top:on", "top:off"}));
  EXPECT_TRUE(call("SetClipboardText", {"copy me"}).ok());
  app_->emitEvent("awg_blocked");
  EXPECT_EQ(shell_->ops().back(), "event:awg_blocked[]");
}

TEST_F(App, DisconnectClearsTheRecordAndReportsTheActiveManager) {
  app_->Startup(shell_);
  // With an active manager: its result, whatever happens to the record.
  app_->setActiveMgr(app_->vlessFake);
  app_->vlessFake->failDisconnect = true;
  app_->setRecord();
  auto st = app_->DisconnectAWG();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "disconnect failed");
  // The record is cleared even though the manager failed. A disconnect states what the user wants,
  // and a record left behind would let the watcher go on treating the connection as wanted.
  EXPECT_TRUE(app_->recordCleared());
  EXPECT_EQ(app_->activeMgrSnapshot(), app_->vlessFake) << "a disconnect does not clear the active manager";
  // With an active manager only that one is asked; the other is left alone.
  EXPECT_EQ(app_->awgFake->disconnects, 0);
}

// After a start without a connect no manager is active, yet a tunnel may be left from before. The
// disconnect then goes to each kind the configuration offers, and a failure there does not reach
// the caller.
TEST_F(App, DisconnectWithoutActiveManagerCleansUpOfferedKindsOnly) {
  app_->Startup(shell_);
  app_->offeredKinds = {"awg"};
  app_->awgFake->failDisconnect = true;
  app_->setRecord();
  EXPECT_TRUE(app_->DisconnectAWG().ok()) << "best-effort clean-up never fails";
  EXPECT_TRUE(app_->recordCleared());
  // The count of 1 shows that the AWG manager was asked although its error was swallowed. VLESS is
  // not in offeredKinds, so it must not be touched.
  EXPECT_EQ(app_->awgFake->disconnects, 1);
  EXPECT_EQ(app_->vlessFake->disconnects, 0);
}

// Status questions from many threads while Startup publishes the managers:
// every answer is either the guard text or the manager's status, never
// anything in between. Run under ThreadSanitizer to check the publication.
TEST_F(App, StatusCallsDuringStartupSeeNothingOrTheWholeManager) {
  // The callers start first and Startup follows 10 ms later, then takes at least 30 ms to build.
  // Questions thus arrive before, during and after the publication.
  app_->buildDelay = 30ms;
  std::atomic<bool> stop{false};
  std::atomic<int> guarded{0}, answered{0}, wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      while (!stop) {
        // Half of the threads ask for the status and half for the connected flag, so both ways to
        // the manager are exercised at the same time.
        auto r = t % 2 ? call("GetAWGStatus") : call("IsAWGConnected");
        if (!r.ok()) {
          r.error().Text() == "tunnel manager is not initialized" ? ++guarded : ++wrong;
        } else {
          (*r == json("connected") || *r == json(true)) ? ++answered : ++wrong;
        }
        app_->focusWindow();
        auto idx = app_->bypassInterfaceIndexes();
        // The pair has to come from one state: all zero before the start, or both values of the
        // AWG manager after it. A mix such as {0, 7} counts as wrong.
        if (!(idx == std::pair<uint32_t, uint32_t>{0, 0} || idx == std::pair<uint32_t, uint32_t>{107, 7})) ++wrong;
        (void)app_->getActiveMgr();
        (void)app_->activeMgrSnapshot();
      }
    });
  }
  std::this_thread::sleep_for(10ms);
  std::thread starter([&] { app_->Startup(shell_); });
  std::thread switcher([&] {
    // Even rounds choose the AWG manager and odd ones none, which falls back to AWG. Every correct
    // answer is therefore the same whichever round it meets. The last round, 199, leaves no
    // manager chosen.
    for (int i = 0; i < 200; ++i) app_->setActiveMgr(i % 2 ? nullptr : app_->awgFake);
  });
  starter.join();
  switcher.join();
  const int before = answered;
  // Waits for 50 more answers after Startup has finished, for about half a second at most, so the
  // callers also run against the fully started application.
  for (int i = 0; i < 500 && answered < before + 50; ++i) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(*call("GetAWGStatus"), "connected");
}

}  // namespace
}  // namespace tavrio::core
