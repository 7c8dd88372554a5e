// Connect orchestration and the configuration watcher of the application
// object, with recording tunnel managers and the loopback fake backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/log.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "core/models/preferences.h"
#include "core/storage/file_storage.h"
#include "fakes/fake_backend.h"
#include "http/client.h"
#include "support/log_capture.h"
#include "tunnel/manager.h"

namespace tavrio::core {
namespace {

using fakes::FakeBackend;
using fakes::Reply;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Records what the orchestration asks of it; status follows its calls.
class recordingManager : public tunnel::Manager {
 public:
  explicit recordingManager(std::string name) : name_(std::move(name)) {}
  // The text is recorded before the failure check, so a refused start still shows up in both
  // lists. Tests can therefore tell "was asked and failed" from "was never asked".
  Status Connect(const Context&, const std::string& text) override {
    std::lock_guard lk(mu);
    calls.push_back("connect");
    texts.push_back(text);
    // A failed start leaves the status at "error", not "disconnected". GetStatus then reports it
    // and IsConnected answers false.
    if (failConnect) {
      status = "error";
      return Error(name_ + " start failed");
    }
    status = "connected";
    return OK();
  }
  Status Disconnect(const Context&) override {
    std::lock_guard lk(mu);
    calls.push_back("disconnect");
    status = "disconnected";
    return OK();
  }
  Result<tunnel::Status> GetStatus(const Context&) override {
    std::lock_guard lk(mu);
    return status;
  }
  Result<bool> IsConnected(const Context&) override {
    std::lock_guard lk(mu);
    return status == "connected";
  }
  uint32_t TunnelInterfaceIndex() override { return 0; }

  // Returns a copy taken under the lock, so a test can inspect it while another thread is still
  // calling the manager.
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::string LastText() {
    std::lock_guard lk(mu);
    return texts.empty() ? "" : texts.back();
  }
  // Clears only the recordings. `status` and `failConnect` stay, so a tunnel that was connected
  // before the reset still counts as connected afterwards.
  void Reset() {
    std::lock_guard lk(mu);
    calls.clear();
    texts.clear();
  }

  std::mutex mu;
  std::vector<std::string> calls, texts;
  std::string status = "disconnected";
  bool failConnect = false;

 private:
  std::string name_;
};

// Shell double that keeps the names of emitted events in order and owns the cancellable context
// the application runs under. WaitEvent lets a test block until the watcher thread has reported
// something; End cancels the context, which is the watcher's signal to stop.
class eventShell : public ShellHandle {
 public:
  Context Ctx() const override { return ctx_; }
  // Only the name is kept; the payload is dropped. Waiters are woken at every event and recount
  // for themselves.
  void EmitEvent(const std::string& name, const json&) override {
    std::lock_guard lk(mu_);
    events_.push_back(name);
    cv_.notify_all();
  }
  Status SetClipboardText(const std::string&) override { return OK(); }
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until `name` was sent `count` times in all.
  bool WaitEvent(const std::string& name, size_t count, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    // The count covers the whole life of the shell, not just events sent after the call. To wait
    // for a second event, ask for 2. The predicate is tested before sleeping, so an event that has
    // already arrived is not missed. The result is false when the limit runs out first.
    return cv_.wait_for(lk, limit,
                        [&] { return size_t(std::count(events_.begin(), events_.end(), name)) >= count; });
  }
  void End() { ctx_.Cancel(); }

 private:
  Context ctx_ = Context::WithCancel(Context::Background());
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// The real application object with its outward-facing steps replaced: managers are recorders and
// the HTTP client is a plain one. Downloading, hashing, recording and the watcher check stay real.
// The using-declarations open the protected watcher members to the tests.
class testApp : public SharedApp {
 public:
  testApp(std::shared_ptr<storage::Storage> st, std::shared_ptr<const config::AppConfig> cfg)
      : SharedApp("tavrio", std::move(st), std::move(cfg)) {}

  // Kept as members so that tests hold the same objects the application gets from
  // buildTunnelManagers and can read them or make them fail.
  std::shared_ptr<recordingManager> awgRec = std::make_shared<recordingManager>("awg");
  std::shared_ptr<recordingManager> vlessRec = std::make_shared<recordingManager>("vless");
  // Off by default, so tests call checkAWGConfigOnce themselves and know exactly how many checks
  // ran. It must be set before start() to have any effect.
  bool runWatcher = false;

  std::pair<Manager, Manager> buildTunnelManagers(const std::string&) override { return {awgRec, vlessRec}; }
  // The loopback backend needs no pinning; the watcher's client is what it tests.
  std::shared_ptr<http::Client> newBypassHTTPClient() override { return std::make_shared<http::Client>(); }
  void startWatcher() override {
    if (runWatcher) SharedApp::startWatcher();
  }
  void initFileLog() override {}  // the test captures the log
  void removeLeftoverUpdateScript() override {}
  void registerRemovalEntryIfInstalled() override {}

  using SharedApp::checkAWGConfigOnce;
  using SharedApp::getConfigRefreshInterval;
  using SharedApp::watcherFirstWait;
  using SharedApp::watcherPeriodOverride;

  // Copies the hash and the snapshot under one lock, so the pair belongs together even if the
  // watcher is replacing them.
  std::pair<std::string, connectSnapshot> Record() {
    std::lock_guard lk(reconnectMu);
    return {lastConfigHash, lastConnect};
  }
  // Holds reconnectMu while `f` runs (a user action racing the watcher).
  template <typename F>
  void WithReconnectLock(F f) {
    std::lock_guard lk(reconnectMu);
    // `f` gets references to the live fields, not copies, and may change them only for the
    // duration of this call.
    f(lastConfigHash, lastConnect);
  }
};

// A fixed key keeps the downloaded text, and with it the hash, equal between downloads until a
// test changes the tunnel settings.
constexpr const char* kClientKey = "QJ2GKnJR8RmvrkbcRAbjCRdU0SYRRJOoDWC3Ydh/HXM=";

// Each test gets its own folder, loopback backend, store and application. SetUp builds the
// application but does not start it, so a test can still set the watcher options before it calls
// start().
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavrio-connect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
      setenv(v, (root_ + "/" + v).c_str(), 1);
    // The backend has to run before the configuration is filled in, because its base URL goes into
    // APIBaseURL and the routing link.
    ASSERT_TRUE(backend_.Start().ok());
    models::Request paid;
    paid.PublicRequestID = "paid-1";
    paid.SimplifiedStatus = "paid";
    paid.KeyLimit = 3;
    backend_.PutRequest(paid);
    fakes::TunnelSettings ts;
    ts.clientPrivateKey = kClientKey;  // the same text at every download
    ts.allowedIPs = "0.0.0.0/0";
    backend_.SetTunnelSettings(ts);
    // Two ranges and a comment line. The local route test expects both ranges cut out of
    // AllowedIPs and logged as "ru=2", so a change here changes the expected texts there.
    backend_.SetDocument("/lists/ru.zone", {200, "# domestic\n5.16.0.0/13\n77.88.0.0/18\n", "text/plain"});

    auto cfg = std::make_shared<config::AppConfig>();
    cfg->ProductName = "tavrio";
    cfg->APIBaseURL = backend_.BaseURL();
    cfg->IsBackgroundConfigRefreshEnabled = true;
    auto conn = [](std::string key, std::string path, std::string vlessPath, std::string type, bool local) {
      config::Connection c;
      c.KeyType = std::move(key);
      c.RelativePath = std::move(path);
      c.RelativePathVLESS = std::move(vlessPath);
      c.VPNType = std::move(type);
      c.IsLocalRoutingAvailable = local;
      return c;
    };
    // Each entry covers a different path rule. "tavrio" offers both kinds and local routing,
    // "blank-path" has only spaces for a path, "vless-server" has blanks around its path and kind
    // that must be trimmed, and "awg-only" has no VLESS path at all.
    cfg->Connections = {
        conn("tavrio", "/client-api/v1/download-awg-key", "vless-api/v1/download-vless-key", "", true),
        conn("blank-path", "  ", "", "", false),
        conn("vless-server", "", " /vless-api/v1/server ", " VLESS ", false),
        conn("awg-only", "client-api/v1/download-awg-key", "", "", false),
    };
    // Set afterwards because the helper has no parameter for it. Index 0 is "tavrio", so that
    // entry must stay first in the list.
    cfg->Connections[0].LocalRoutingLink = backend_.BaseURL() + "/lists/ru.zone";
    auto st = storage::FileStorage::InFolder(root_ + "/store");
    ASSERT_TRUE(st.ok());
    store_ = *st;
    // The store is shared with the fixture, so tests can write preferences and user data behind
    // the application and read back what it saved.
    app_ = std::make_shared<testApp>(store_, cfg);
    lines_ = std::make_shared<testing::LogCapture>();
    log::SetOutput(lines_);
    log::SetTimestamps(false);
  }
  void TearDown() override {
    // The order matters. Cancelling first lets the watcher leave its wait, dropping the
    // application then joins it, and only after that may the log capture and the folder go, since
    // the watcher can use both until it has ended.
    shell_->End();
    app_.reset();  // joins the watcher
    log::Reset();
    std::filesystem::remove_all(root_);
  }
  void start() { app_->Startup(shell_); }
  // An empty `v` stores an empty kind, which counts as nothing saved. The table test relies on
  // that to undo the kind saved by the case before it.
  void saveVPNType(const std::string& v) {
    models::Preferences p;
    p.SettingValues["vpn_type"] = v;
    ASSERT_TRUE(store_->SavePreferences(p).ok());
  }
  size_t downloads(const std::string& path) { return backend_.RequestsTo(path).size(); }
  // This makes a real request, so it also adds to the backend's request list. It needs start()
  // first, because the API client does not exist before that. On failure the test is marked failed
  // and an empty text comes back.
  std::string downloadedText() {
    // The text the backend hands out for this device (stable: fixed key).
    auto r = app_->DownloadAWGKey("paid-1", "", false);
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["raw_config"].get<std::string>() : "";
  }

  std::string root_;
  FakeBackend backend_;
  std::shared_ptr<storage::Storage> store_;
  std::shared_ptr<testApp> app_;
  std::shared_ptr<eventShell> shell_ = std::make_shared<eventShell>();
  std::shared_ptr<testing::LogCapture> lines_;
};

// The kind is taken from the first usable source: the call's options, the saved preference, the
// connection's own kind, then AWG. An unknown name such as "wireguard" is passed over and does not
// fail the connect. For example, option "wireguard" with "vless" saved runs VLESS; with nothing
// saved, "tavrio" runs AWG.
TEST_F(ConnectTest, KindResolutionAndPaths) {
  start();
  struct Case {
    const char* name;
    const char* keyType;
    json options;
    const char* saved;    // stored "vpn_type", "" for none
    const char* manager;  // "awg", "vless" or "" when the connect fails first
    const char* error;    // "" on success
    const char* path;     // the download path asked of the backend, "" for none
  } cases[] = {
      {"exact key type only", "TAVRIO", json::object(), "", "", "unknown connection key_type=\"TAVRIO\"", ""},
      {"options name VLESS with blanks",
       "tavrio",
       {{"vpn_type", " VLESS "}},
       "",
       "vless",
       "",
       "/vless-api/v1/download-vless-key"},
      {"misspelt option falls to the saved kind",
       "tavrio",
       {{"vpn_type", "wireguard"}},
       "vless",
       "vless",
       "",
       "/vless-api/v1/download-vless-key"},
      {"misspelt option, nothing saved: AWG",
       "tavrio",
       {{"vpn_type", "wireguard"}},
       "",
       "awg",
       "",
       "/client-api/v1/download-awg-key"},
      {"saved kind beats the connection's", "vless-server", json::object(), " AWG ", "awg", "",
       "/client-api/v1/download-awg-key"},
      {"the connection's own kind", "vless-server", nullptr, "", "vless", "", "/vless-api/v1/server"},
      {"VLESS without a VLESS path downloads nothing",
       "awg-only",
       {{"vpn_type", "vless"}},
       "",
       "",
       "connection \"awg-only\" has no relative_path_vless \u2014 cannot run as VLESS",
       ""},
      {"blank AWG path uses the configuration's", "blank-path", json::object(), "", "awg", "",
       "/client-api/v1/download-awg-key"},
      {"a record that is not an object", "tavrio", json::array({1}), "", "", "invalid connect options", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written for every case, also when empty, so that no case inherits the preference of the
    // previous one.
    saveVPNType(c.saved);
    backend_.ClearRequests();
    app_->awgRec->Reset();
    app_->vlessRec->Reset();
    auto st = app_->ConnectAWGWithOptions("paid-1", c.keyType, "de", c.options);
    if (*c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
    } else {
      ASSERT_TRUE(st.ok()) << st.error().Text();
    }
    // With an empty manager name this picks the VLESS recorder, but the block below is then
    // skipped and the choice is not used.
    auto chosen = std::string(c.manager) == "awg" ? app_->awgRec : app_->vlessRec;
    if (*c.manager) {
      EXPECT_EQ(chosen->Calls().back(), "connect");
      EXPECT_EQ(app_->activeMgrSnapshot(), chosen);
      // The snapshot holds the resolved kind, not the words of the request: option "wireguard" is
      // recorded as "vless" or "awg", whichever was run.
      EXPECT_EQ(app_->Record().second.Options.VPNType, c.manager);
    }
    // Looks at every download path the table can lead to, so a case that expects no request also
    // fails when the wrong path is asked.
    const bool downloaded = !backend_.RequestsTo("/client-api/v1/download-awg-key").empty() ||
                            !backend_.RequestsTo("/vless-api/v1/download-vless-key").empty() ||
                            !backend_.RequestsTo("/vless-api/v1/server").empty();
    EXPECT_EQ(downloaded, *c.path != 0);
    if (*c.path) {
      // Exactly one request: the connect must not fetch the text twice.
      EXPECT_EQ(downloads(c.path), 1u);
    }
  }
}

// A refused or empty download must stop the connect before any manager is touched or a record is
// written. The error code in the reply's JSON becomes the whole error text, without a prefix, so
// the comparison is for equality and not for a substring.
TEST_F(ConnectTest, DownloadFailuresReachThePageAsTheirCodes) {
  start();
  struct Case {
    const char* name;
    Reply reply;
    const char* error;
  } cases[] = {
      {"device limit",
       {403, R"({"error":{"code":"key_limit_exceeded","localized_message":"x"}})"},
       "key_limit_exceeded"},
      {"deleted",
       {410, R"({"error":{"code":"request_deleted","localized_message":"x"}})"},
       "request_deleted"},
      {"empty text", {200, "", "text/plain"}, "received empty tunnel config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.Override("/client-api/v1/download-awg-key", [r = c.reply](const auto&) { return r; });
    auto st = app_->ConnectAWG("paid-1", "tavrio", "");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
    EXPECT_TRUE(app_->awgRec->Calls().empty());
    EXPECT_FALSE(app_->Record().second.Valid);
  }
  // The override with the empty text is still in place here. Getting the guard text and not
  // "received empty tunnel config" shows that the identifier is checked before the download.
  EXPECT_EQ(app_->ConnectAWG("", "tavrio", "").error().Text(), "publicRequestID is empty");
}

TEST_F(ConnectTest, LocalRouteHashAndRecord) {
  start();
  const std::string text = downloadedText();
  const std::string hash = sha256Hex(text);
  // A SHA-256 digest has 32 bytes, hence 64 hexadecimal digits.
  ASSERT_EQ(hash.size(), 64u);

  // Offered and asked: the manager gets the rewritten text, the hash is of
  // the downloaded one.
  ASSERT_TRUE(app_->ConnectAWGWithOptions("paid-1", "tavrio", "nl", {{"local_route", true}}).ok());
  const std::string rewritten = app_->awgRec->LastText();
  EXPECT_NE(rewritten, text);
  EXPECT_NE(rewritten.find("AllowedIPs = 1.0.0.0/8, 2.0.0.0/7, 4.0.0.0/8, 5.0.0.0/12, 5.24.0.0/13"),
            std::string::npos)
      << rewritten;
  EXPECT_NE(rewritten.find(", 8.0.0.0/7, 10.66.66.2/32, 11.0.0.0/8, "), std::string::npos)
      << "the tunnel's own address";
  // The list holds IPv4 ranges only, so IPv6 goes through the tunnel as a whole, on a line of its
  // own.
  EXPECT_NE(rewritten.find("AllowedIPs = ::/0\n"), std::string::npos);
  // The catch-all must be replaced, not just added to: while it is present, the ranges cut out
  // above would still match it.
  EXPECT_EQ(rewritten.find("AllowedIPs = 0.0.0.0/0"), std::string::npos);
  EXPECT_NE(lines_->get().find("[ui] bypass_ru applied key_type=tavrio source=network ru=2 allow="),
            std::string::npos)
      << lines_->get();
  // The identifier is masked down to its last four characters: "paid-1" is logged as "***id-1".
  EXPECT_NE(lines_->get().find("[ui] ConnectAWG publicRequestID=***id-1 keyType=tavrio isoCountryCode=nl "
                               "local_route=true vpn_type=awg(server=)"),
            std::string::npos);
  auto [h1, rec1] = app_->Record();
  // Hashing the downloaded text and not the rewritten one lets the watcher compare a fresh
  // download directly. Otherwise every check with a local route would look like a changed
  // configuration.
  EXPECT_EQ(h1, hash);
  EXPECT_EQ(rec1, (connectSnapshot{true, "paid-1", "tavrio", "nl", {true, "awg"}}));

  // Same text without the local route: same hash, the text as downloaded;
  // the running AWG manager takes it without a disconnect.
  ASSERT_TRUE(app_->ConnectAWG("paid-1", "tavrio", "").ok());
  EXPECT_EQ(app_->awgRec->LastText(), text);
  EXPECT_EQ(app_->Record().first, hash);
  EXPECT_EQ(app_->awgRec->Calls(), (std::vector<std::string>{"connect", "connect"}));

  // Asked on a connection that does not offer it: unchanged, no routing
  // line, the record still says it was asked.
  lines_->clear();
  ASSERT_TRUE(app_->ConnectAWGWithOptions("paid-1", "awg-only", "", {{"local_route", true}}).ok());
  EXPECT_EQ(app_->awgRec->LastText(), text);
  EXPECT_EQ(lines_->get().find("bypass_ru"), std::string::npos);
  EXPECT_TRUE(app_->Record().second.Options.LocalRoute);
  // A VLESS configuration is never rewritten.
  ASSERT_TRUE(
      app_->ConnectAWGWithOptions("paid-1", "tavrio", "", {{"local_route", true}, {"vpn_type", "vless"}})
          .ok());
  // The log was last cleared before the "awg-only" connect, so this covers both connects made
  // since then.
  EXPECT_EQ(lines_->get().find("bypass_ru"), std::string::npos);
}

TEST_F(ConnectTest, SwitchingKindsAndFailedStarts) {
  start();
  ASSERT_TRUE(app_->ConnectAWGWithOptions("paid-1", "tavrio", "", {{"vpn_type", "vless"}}).ok());
  const auto vlessRecord = app_->Record();
  // Drops the recorded connect so that the list below holds only what the switch to AWG causes.
  // The recorder still reports itself as connected.
  app_->vlessRec->Reset();

  // AWG while VLESS runs: VLESS goes first; AWG then fails.
  app_->awgRec->failConnect = true;
  auto st = app_->ConnectAWG("paid-1", "tavrio", "");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "awg start failed");
  EXPECT_EQ(app_->vlessRec->Calls(), std::vector<std::string>{"disconnect"});
  EXPECT_EQ(app_->activeMgrSnapshot(), nullptr) << "no manager active after the failed start";
  // Compares hash and snapshot together. Both describe the last successful connect, so a failed
  // start must not replace either of them.
  EXPECT_EQ(app_->Record(), vlessRecord) << "the old record stays";
  EXPECT_EQ(*app_->GetAWGStatus(), "error") << "status questions fall back to the AWG manager";

  app_->awgRec->failConnect = false;
  ASSERT_TRUE(app_->ConnectAWG("paid-1", "tavrio", "").ok());
  EXPECT_EQ(app_->activeMgrSnapshot(), app_->awgRec);
  ASSERT_TRUE(app_->DisconnectAWG().ok());
  EXPECT_FALSE(app_->Record().second.Valid);
  // The record and the active manager have separate lives: a disconnect empties the first and
  // keeps the second, so status questions still go to the manager that was used last.
  EXPECT_EQ(app_->activeMgrSnapshot(), app_->awgRec) << "a disconnect keeps the manager used last";
  EXPECT_EQ(*app_->GetAWGStatus(), "disconnected");
  EXPECT_FALSE(*app_->IsAWGConnected());
}

// ---- the configuration watcher ----

TEST_F(ConnectTest, WatcherChecks) {
  start();
  models::UserData user;
  // A stored user has to exist, since the blocked step below reads the changed status back from
  // the store.
  user.PublicRequestID = "paid-1";
  user.SimplifiedStatus = "paid";
  ASSERT_TRUE(store_->Save(user).ok());

  // Nothing connected: no request, no line.
  app_->checkAWGConfigOnce();
  EXPECT_TRUE(backend_.RequestsTo("/client-api/v1/download-awg-key").empty());

  ASSERT_TRUE(app_->ConnectAWGWithOptions("paid-1", "tavrio", "", {{"local_route", true}}).ok());
  const auto [oldHash, record] = app_->Record();
  lines_->clear();

  // Same text: nothing happens.
  app_->checkAWGConfigOnce();
  EXPECT_EQ(app_->awgRec->Calls().size(), 1u);
  EXPECT_EQ(lines_->get().find("[watcher]"), std::string::npos) << lines_->get();

  // New text: a silent reconnect with the local route applied again.
  fakes::TunnelSettings ts;
  ts.clientPrivateKey = kClientKey;
  ts.allowedIPs = "0.0.0.0/0";
  // Only the endpoint differs from the settings made in SetUp. That is enough to change the text
  // and therefore its hash.
  ts.endpoint = "127.0.0.1:51999";
  backend_.SetTunnelSettings(ts);
  app_->checkAWGConfigOnce();
  // The total of 2 is the first connect plus the reconnect. A disconnect would be recorded too and
  // make it 3, so the running tunnel takes the new text without being taken down.
  ASSERT_EQ(app_->awgRec->Calls().size(), 2u);
  EXPECT_NE(app_->awgRec->LastText().find("Endpoint = 127.0.0.1:51999"), std::string::npos);
  EXPECT_NE(app_->awgRec->LastText().find("AllowedIPs = ::/0"), std::string::npos) << "local route again";
  auto [newHash, newRecord] = app_->Record();
  EXPECT_NE(newHash, oldHash);
  // A refresh replaces the hash alone. Request, key type, country and options stay as the user
  // chose them, and the next check starts from them.
  EXPECT_EQ(newRecord, record);
  // The log shows the first eight characters of each hash, enough to tell the two apart.
  EXPECT_NE(lines_->get().find("[watcher] config changed old=" + oldHash.substr(0, 8) +
                               " new=" + newHash.substr(0, 8) + ", silent reconnect"),
            std::string::npos)
      << lines_->get();
  EXPECT_EQ(shell_->Events(), std::vector<std::string>{"awg_config_refreshed"});

  // Blocked twice: one event, the stored status marked, the tunnel left up.
  backend_.Override("/client-api/v1/download-awg-key", [](const auto&) {
    return Reply{403, R"({"error":{"code":"blocked","localized_message":"x"}})"};
  });
  app_->checkAWGConfigOnce();
  app_->checkAWGConfigOnce();
  auto events = shell_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "awg_blocked"), 1);
  EXPECT_EQ((*store_->Load())->SimplifiedStatus, "blocked");
  EXPECT_EQ(app_->awgRec->Calls().size(), 2u);

  // Deleted twice: an event each time.
  backend_.Override("/client-api/v1/download-awg-key", [](const auto&) {
    return Reply{410, R"({"error":{"code":"request_deleted","localized_message":"x"}})"};
  });
  app_->checkAWGConfigOnce();
  app_->checkAWGConfigOnce();
  events = shell_->Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "awg_request_deleted"), 2);
  EXPECT_NE(lines_->get().find("[watcher] request deleted by server, notifying UI"), std::string::npos);

  // Other failures are logged; the tunnel is not touched.
  backend_.Override("/client-api/v1/download-awg-key", [](const auto&) {
    return Reply{500, "oops", "text/plain"};
  });
  app_->checkAWGConfigOnce();
  EXPECT_NE(lines_->get().find("[watcher] DownloadAWGKey failed: "), std::string::npos);
  EXPECT_EQ(app_->awgRec->Calls().size(), 2u);

  // A tunnel that is down is not refreshed.
  backend_.Override("/client-api/v1/download-awg-key", nullptr);
  app_->awgRec->status = "error";
  // Forgets the downloads of the earlier steps; the final expectation is that the list is still
  // empty after the check.
  backend_.ClearRequests();
  app_->checkAWGConfigOnce();
  EXPECT_TRUE(backend_.RequestsTo("/client-api/v1/download-awg-key").empty());
}

// The user acts while the watcher downloads: the check gives up.
TEST_F(ConnectTest, WatcherNeverOverridesTheUser) {
  start();
  ASSERT_TRUE(app_->ConnectAWG("paid-1", "tavrio", "").ok());
  struct Case {
    const char* name;
    std::function<void(std::string&, connectSnapshot&)> userAction;
    const char* line;
  } cases[] = {
      {"disconnected meanwhile", [](std::string& h, connectSnapshot& r) { h.clear(), r = {}; },
       "[watcher] user changed VPN state during refresh, aborting silent reconnect"},
      {"reconnected to the same connection",
       [](std::string& h, connectSnapshot&) { h = std::string(64, 'b'); },
       "[watcher] config hash changed during refresh, aborting silent reconnect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = app_->Record();
    lines_->clear();
    // A different text, and the user's action while it is being fetched.
    backend_.Override("/client-api/v1/download-awg-key", [&](const auto&) {
      // This takes reconnectMu while the check waits for its reply. The check therefore may not
      // hold that lock during the download, or neither side could go on.
      app_->WithReconnectLock(c.userAction);
      // A text with another hash is needed to get past the "nothing changed" exit and as far as
      // the comparison with the user's state.
      return Reply{200, "[Interface]\nPrivateKey = x\n", "text/plain"};
    });
    app_->checkAWGConfigOnce();
    EXPECT_NE(lines_->get().find(c.line), std::string::npos) << lines_->get();
    // The one call is the connect at the top of the test.
    EXPECT_EQ(app_->awgRec->Calls().size(), 1u) << "nothing reconnected";
    // Puts the connected state back. After the first case the record is empty, and the next check
    // would otherwise find nothing connected and never download.
    app_->WithReconnectLock([&](std::string& h, connectSnapshot& r) { h = before.first, r = before.second; });
  }
  // A key type no longer configured.
  app_->WithReconnectLock([](std::string&, connectSnapshot& r) { r.KeyType = "gone"; });
  app_->checkAWGConfigOnce();
  EXPECT_NE(lines_->get().find("[watcher] key_type=\"gone\" no longer in AppConfig, skipping refresh"),
            std::string::npos);
}

// The task itself: a short period against a backend whose answer changes.
TEST_F(ConnectTest, WatcherTaskRefreshesAtItsPeriodAndStopsWithTheShell) {
  // These three must be set before start(), which is what launches the task. A zero first wait and
  // a 50 ms period keep the test short.
  app_->runWatcher = true;
  app_->watcherFirstWait = 0ms;
  app_->watcherPeriodOverride = 50ms;
  start();
  ASSERT_TRUE(app_->ConnectAWG("paid-1", "tavrio", "").ok());
  for (int round = 1; round <= 2; ++round) {
    fakes::TunnelSettings ts;
    ts.clientPrivateKey = kClientKey;
    // Ports 52001 and 52002: each round gives a text not seen before, so each causes its own
    // refresh.
    ts.endpoint = "127.0.0.1:" + std::to_string(52000 + round);
    backend_.SetTunnelSettings(ts);
    // Events are counted from the start, so round 2 waits for a total of 2 and is not satisfied by
    // the event of round 1.
    ASSERT_TRUE(shell_->WaitEvent("awg_config_refreshed", round)) << lines_->get();
  }
  EXPECT_NE(lines_->get().find("[watcher] AWG config watcher started interval=50ms"), std::string::npos);
  shell_->End();
  // The line is written by the watcher's own thread some time after the cancel, so it is polled
  // for, at most 400 times 5 ms, about two seconds.
  for (int i = 0; i < 400 && lines_->get().find("[watcher] AWG config watcher stopping") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_NE(lines_->get().find("[watcher] AWG config watcher stopping"), std::string::npos);
}

TEST_F(ConnectTest, WatcherDisabledAndPeriods) {
  auto cfg = std::make_shared<config::AppConfig>();
  struct Case {
    int64_t minutes;
    // Zero and negative minutes fall back to 12 hours; positive values are taken as they are, so
    // 90 gives 90 minutes.
    std::chrono::milliseconds want;
  } cases[] = {{0, 12h}, {-5, 12h}, {1, 1min}, {90, 90min}};
  for (const auto& c : cases) {
    cfg->ConfigRefreshIntervalMinutes = c.minutes;
    testApp a(nullptr, cfg);
    EXPECT_EQ(a.getConfigRefreshInterval(), c.want) << c.minutes;
  }
  auto a = std::make_shared<testApp>(nullptr, cfg);
  a->runWatcher = true;
  a->Startup(shell_);
  // This is the only reference, so the reset destroys the application and waits for the task. The
  // log is complete when it is read below.
  a.reset();  // joins the watcher, which returned at once
  EXPECT_NE(lines_->get().find("[watcher] AWG config watcher disabled via remote config"), std::string::npos);
  EXPECT_EQ(lines_->get().find("started"), std::string::npos);
}

}  // namespace
}  // namespace tavrio::core
