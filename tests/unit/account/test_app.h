// The application object under test: a tunnel-manager double, a shell
// double, and none of the watcher, the bypassing client or the installation
// glue. Shared by the account-flow tests.
#pragma once

#include <sodium.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "core/api/client.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "tunnel/manager.h"

namespace tavrio::core {

class FakeManager : public tunnel::Manager {
 public:
  Status Connect(const Context&, const std::string&) override { return OK(); }
  Status Disconnect(const Context&) override {
    ++disconnects;
    if (failDisconnect) return Error("adapter busy");
    return OK();
  }
  Result<tunnel::Status> GetStatus(const Context&) override { return tunnel::Status{}; }
  Result<bool> IsConnected(const Context&) override { return false; }
  uint32_t TunnelInterfaceIndex() override { return 0; }
  std::atomic<int> disconnects{0};
  bool failDisconnect = false;
};

class FakeShell : public ShellHandle {
 public:
  Context Ctx() const override { return Context::Background(); }
  void EmitEvent(const std::string&, const nlohmann::json&) override {}
  Status SetClipboardText(const std::string& text) override {
    clipboard = text;
    return OK();
  }
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  std::string clipboard;
};

// The application object with a test double for the tunnel managers and
// without the watcher, the bypassing client and the installation glue.
class TestApp : public SharedApp {
 public:
  // apiTimeout, when set, replaces the backend client's 30-second limit.
  TestApp(std::shared_ptr<storage::Storage> st, std::shared_ptr<const config::AppConfig> cfg,
          std::shared_ptr<FakeManager> mgr, std::chrono::milliseconds apiTimeout = {})
      : SharedApp("tavrio", std::move(st), std::move(cfg)), mgr_(std::move(mgr)), apiTimeout_(apiTimeout) {}
  std::shared_ptr<api::Client> newAPIClient(const std::string& deviceID,
                                            const std::shared_ptr<http::Client>& httpClient,
                                            int timeoutSeconds) const override {
    if (apiTimeout_.count() == 0)
      return SharedApp::newAPIClient(deviceID, httpClient, timeoutSeconds);
    return api::Client::NewClient(cfg().APIBaseURL, "tavrio-desktop/test", deviceID, "2.1", apiTimeout_,
                                  cfg().AWGRelativePath());
  }
  void initFileLog() override {}  // the test keeps its own log capture
  std::pair<Manager, Manager> buildTunnelManagers(const std::string&) override { return {mgr_, nullptr}; }
  std::shared_ptr<http::Client> newBypassHTTPClient() override { return nullptr; }
  void startWatcher() override {}
  void removeLeftoverUpdateScript() override {}
  void registerRemovalEntryIfInstalled() override {}

  void markConnected() {
    std::lock_guard lk(reconnectMu);
    lastConfigHash = std::string(64, 'a');
    lastConnect.Valid = true;
    lastConnect.PublicRequestID = "paid-1";
  }
  bool recordValid() {
    std::lock_guard lk(reconnectMu);
    return lastConnect.Valid && !lastConfigHash.empty();
  }
  std::string baseURL() const { return apiClient()->BaseURL(); }

 private:
  std::shared_ptr<FakeManager> mgr_;
  std::chrono::milliseconds apiTimeout_;
};

// A "vpn://" key carrying the JSON text, framed and compressed as keys are.
inline std::string vpnKey(const std::string& jsonText) {
  uLongf len = compressBound(jsonText.size());
  std::string z(len, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(jsonText.data()),
           jsonText.size());
  z.resize(len);
  const uint32_t n = static_cast<uint32_t>(jsonText.size());
  std::string framed = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
  framed += z;
  std::string out(sodium_base64_ENCODED_LEN(framed.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(framed.data()),
                    framed.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return "vpn://" + out;
}

}  // namespace tavrio::core
