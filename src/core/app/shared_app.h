// The application object. Every public method below is bound to the UI by
// bindings(): the page calls it by name with a JSON array of arguments and
// gets its JSON result back, or the error's text as a rejected call.
//
// Thread-safety: every method may be called from any task, concurrently with
// each other and with Startup. The fields Startup writes (the shell handle,
// both backend clients, both tunnel managers) are published once and read
// through accessors that see either nothing or the finished object.
// `activeMu` guards only `activeMgr` and is the innermost lock; `reconnectMu`
// guards `lastConfigHash` and `lastConnect` and may be held while `activeMu`
// is taken, never the other way round.
//
// Record-valued arguments and results travel as nlohmann::json until the
// record types they stand for take their place; the JSON forms are the same.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/app/connect_snapshot.h"
#include "core/app/published.h"
#include "core/shell/window_shell.h"

namespace tavrio {
namespace api { class Client; }
namespace config { struct AppConfig; struct Connection; }
namespace http { class Client; }
namespace models { struct AWGConfig; struct ConnectOptions; struct DefaultResponse; }
namespace storage { class Storage; }
namespace tunnel { class Manager; }
}  // namespace tavrio

namespace tavrio::core {

class SharedApp : public std::enable_shared_from_this<SharedApp> {
 public:
  using json = nlohmann::json;
  using Manager = std::shared_ptr<tunnel::Manager>;

  // Stops and joins the configuration watcher.
  virtual ~SharedApp();

  // Builds the storage and loads the application configuration (blocking
  // until a mirror answered or the built-in default applies). Never fails.
  static std::shared_ptr<SharedApp> NewSharedApp(const std::string& productName);
  // The object over a given storage and configuration (either may be null);
  // what NewSharedApp returns after building them. For tests.
  static std::shared_ptr<SharedApp> newSharedAppFrom(const std::string& productName,
                                                     std::shared_ptr<storage::Storage> storage,
                                                     std::shared_ptr<const config::AppConfig> appConfig);

  // The start-up sequence; called once by the shell's start-up hook, with
  // the shell through which the context, events and window operations go.
  // Later calls do nothing.
  void Startup(std::shared_ptr<ShellHandle> shell);

  // Un-minimises, shows and raises the window; does nothing before Startup.
  void focusWindow();

  // Every public method, by name, decoding a JSON array of arguments.
  Bindings bindings();

  // Sends a named event with its values to the page; dropped before Startup.
  void emitEvent(const std::string& name, const json& values = json::array());

  // Replaces the base address of both backend clients (trailing "/" removed).
  void applyAPIBaseURL(const std::string& url);

  void setActiveMgr(Manager mgr);
  // The active manager, else the AWG manager (none before the managers exist).
  Manager getActiveMgr() const;
  // The active manager without fallback.
  Manager activeMgrSnapshot() const;

  // The (bypass interface index, tunnel interface index) pair for the
  // tunnel-bypassing HTTP client; (0, 0) before the managers exist.
  std::pair<uint32_t, uint32_t> bypassInterfaceIndexes() const;

  const std::string& ProductName() const { return productName; }

  // ---- Account and subscription (account.cpp) ----
  Result<json> LoginWithVPNKey(const std::string& key);
  Result<json> ForceBindPublicRequest(const std::string& publicRequestID);
  Result<json> GetRequest(const std::string& publicRequestID);
  Result<json> DownloadAWGKey(const std::string& publicRequestID, const std::string& isoCountryCode,
                              bool forceUpdateDevice);
  Result<json> GetOTPCode(const std::string& email, const std::string& reason, const std::string& referralCode);
  Result<json> CheckOTPCode(const std::string& email, const std::string& otpCode);
  Status SaveUserData(const json& request);
  Result<json> LoadUserData();  // null when nothing is stored
  Status ClearUserData();
  Status SavePreferences(const json& preferences);
  Result<json> LoadPreferences();

  // ---- Connect and disconnect (connect.cpp) ----
  Status ConnectAWG(const std::string& publicRequestID, const std::string& keyType,
                    const std::string& isoCountryCode);
  Status ConnectAWGWithOptions(const std::string& publicRequestID, const std::string& keyType,
                               const std::string& isoCountryCode, const json& options);
  Status DisconnectAWG();
  Result<std::string> GetAWGStatus();
  Result<bool> IsAWGConnected();

  // ---- Settings, servers and support (accessors.cpp) ----
  json GetConnections();
  json GetSettings();
  std::map<std::string, std::string> GetSettingValues();
  std::string GetSettingValue(const std::string& key);
  Status UpdateSetting(const std::string& key, const std::string& value);
  json GetCountries();
  Result<json> CheckChangeServer(const std::string& publicRequestID, const std::string& keyType,
                                 const std::string& isoCountryCode);
  Result<json> ChangeServer(const std::string& publicRequestID, const std::string& keyType,
                            const std::string& isoCountryCode);
  json GetFAQConfig();
  std::string GetSupportLink();
  std::string GetSupportEmail();
  std::string GetSupportChatURL();
  std::string GetTelegramChannelLink();
  std::string GetProfileBotLink();
  bool IsChangeServerEnabled();
  bool IsInviteCodeOnLoginEnabled();
  bool IsBackgroundConfigRefreshEnabled();
  int GetConfigRefreshIntervalMinutes();
  std::string GenerateSupportInfo(const std::string& publicRequestID, const std::string& deviceID,
                                  const std::string& clientIP, const std::string& serverIP);
  std::map<std::string, std::string> GetSystemInfo();
  std::string GenerateHWID();
  Status SetClipboardText(const std::string& text);
  // Logs the page's text as one "[ui] " line: control characters escaped,
  // cut at maxUILogBytes.
  void LogUI(const std::string& text);
  static constexpr size_t maxUILogBytes = 4096;

  // ---- Installation and updates (updates.cpp) ----
  std::string GetAppVersion();
  Result<std::string> CheckForUpdate();
  bool IsRequiredUpdate();
  json GetUpdateInfo();
  std::string GetAvailableUpdateText(const std::string& lang);
  std::string GetRequiredUpdateText(const std::string& lang);
  Result<std::string> ApplyUpdate();
  Result<std::string> ApplyRequiredUpdate();
  bool StartInstallIfNeeded();

 protected:
  SharedApp(std::string productName, std::shared_ptr<storage::Storage> storage,
            std::shared_ptr<const config::AppConfig> appConfig);

  // Published-field readers; nullptr until Startup wrote the field.
  std::shared_ptr<ShellHandle> shell() const { return shell_.get(); }
  std::shared_ptr<api::Client> apiClient() const { return ApiClient.get(); }
  std::shared_ptr<api::Client> bypassClient() const { return bypassApiClient.get(); }
  Manager awg() const { return awgMgr.get(); }
  Manager vless() const { return vlessMgr.get(); }
  // The shell's context; Background() before Startup.
  Context ctx() const;

  // ---- Steps that build services of other folders (services.cpp) ----
  // Virtual so tests can put doubles in; the application never overrides them.
  static std::shared_ptr<storage::Storage> newStorage(const std::string& productName);
  static std::shared_ptr<const config::AppConfig> loadAppConfig(const std::string& productName);
  // Start-up step 2: the file log; its result is ignored.
  virtual void initFileLog();
  virtual void logConfig() const;
  virtual std::shared_ptr<api::Client> newAPIClient(const std::string& deviceID,
                                                    const std::shared_ptr<http::Client>& httpClient,
                                                    int timeoutSeconds) const;
  virtual std::pair<Manager, Manager> buildTunnelManagers(const std::string& productName);
  virtual std::shared_ptr<http::Client> newBypassHTTPClient();
  virtual uint32_t resolveBypassIfindex(uint32_t tunnelIfindex) const;
  virtual void startWatcher();
  // True when the configuration offers a connection of that tunnel kind.
  virtual bool configHasVPNType(const std::string& kind) const;

  // ---- Connect orchestration (connect.cpp), also used by the watcher ----
  // The tunnel kind: the options' kind, else the saved "vpn_type" setting
  // (each trimmed, lower-cased, taken only when "awg" or "vless"), else
  // "vless" for a VLESS connection and "awg" otherwise.
  std::string resolveVPNType(const models::ConnectOptions& options, const config::Connection& connection);
  // The saved "vpn_type" value, trimmed and lower-cased; "" without one.
  std::string savedVPNTypeOverride();
  Result<Manager> pickManagerByType(const std::string& kind) const;
  Result<std::string> connectionPathForType(const std::string& kind, const config::Connection& connection) const;
  // The configuration with its allowed addresses rewritten to leave the
  // domestic prefixes outside the tunnel, when asked and offered; unchanged
  // (and logged) when the prefix list or the rewrite fails.
  models::AWGConfig applyLocalRoute(models::AWGConfig configuration, const std::string& keyType, bool localRoute);
  // Stops a previous manager of another kind, then connects `manager`.
  // Caller holds reconnectMu. `logTag` starts the disconnect-failure line.
  [[nodiscard]] Status switchAndConnectLocked(const Manager& manager, const std::string& configText,
                                              const std::string& logTag);

  // ---- Configuration watcher (watcher.cpp) ----
  // The watcher task's body: returns when the shell's context ends, the
  // object is destroyed, or at once when the configuration disables it.
  void pollAWGConfig();
  // The period: the configured minutes (at least one), else 12 hours.
  std::chrono::milliseconds getConfigRefreshInterval() const;
  // One refresh of the recorded connection; never runs in parallel with
  // itself (only the watcher task calls it).
  void checkAWGConfigOnce();
  void markUserBlocked();
  // The watcher's first wait; a test setting.
  std::chrono::milliseconds watcherFirstWait{5000};
  // Replaces the configured period when not zero; a test setting.
  std::chrono::milliseconds watcherPeriodOverride{0};

  // The configuration, or an empty one when none was given (services.cpp).
  const config::AppConfig& cfg() const;
  // Puts the configured replacement payment link into a returned request (account.cpp).
  void replacePaymentLink(models::DefaultResponse& resp) const;

  // ---- Installation glue run by Startup (updates.cpp) ----
  virtual void removeLeftoverUpdateScript();
  virtual void registerRemovalEntryIfInstalled();

  // ---- Installation and updates: where and how (updates.cpp) ----
  // Virtual so tests run them in temporary folders with a small executable;
  // the application never overrides them.
  virtual std::string appVersionText() const;
  virtual Result<std::string> executablePath() const;
  virtual std::string dataHome() const;
  virtual std::string desktopDir() const;
  virtual std::string tempDir() const;
  // Starts a program detached (it outlives this process).
  virtual Status startDetached(const std::string& path, const std::vector<std::string>& args,
                               const std::string& workDir);
  // After `delay`, quits the shell (exit status 0); a process still there
  // five seconds later ends at once.
  virtual void endProcessAfter(std::chrono::milliseconds delay);
  // Whether this run may install itself (the window shell, unless the
  // environment says otherwise).
  virtual bool selfInstallEnabled() const;
  // The self-installation task (started by StartInstallIfNeeded).
  void runInstall();
  // The shared step of ApplyUpdate and ApplyRequiredUpdate.
  Result<std::string> applyUpdate(const std::string& remoteVersion, const std::string& url,
                                  const std::string& sha256);
  void reportProgress(const std::string& tag, const std::string& stage, double percent);

  const std::string productName;
  const std::shared_ptr<storage::Storage> storage;        // none when the data folder failed
  const std::shared_ptr<const config::AppConfig> appConfig;  // read-only after construction
  std::atomic<bool> installing{false};

  published<ShellHandle> shell_;  // the shell's context and window operations ("Ctx")
  published<api::Client> ApiClient;
  published<api::Client> bypassApiClient;
  published<tunnel::Manager> awgMgr;
  published<tunnel::Manager> vlessMgr;
  std::atomic<bool> started{false};

  mutable std::shared_mutex activeMu;
  Manager activeMgr;  // guarded by activeMu

  std::mutex reconnectMu;
  std::string lastConfigHash;  // guarded by reconnectMu
  connectSnapshot lastConnect;  // guarded by reconnectMu

  // The watcher task; `watcherStop` (under watcherMu) ends its waits early.
  std::thread watcher;
  std::mutex watcherMu;
  std::condition_variable watcherWake;
  bool watcherStop = false;
};

// SHA-256 of the text's bytes as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view text);

}  // namespace tavrio::core
