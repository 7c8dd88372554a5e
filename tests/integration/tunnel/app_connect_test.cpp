// The connect road end to end: the application object downloads a
// provider-shaped configuration (an /24 address, DNS, a full tunnel) from
// the loopback fake backend and brings the AWG tunnel up against a real
// awg-tunnel server, with and without the local route; a runner failure
// reaches the caller; a disconnect leaves the system as it was. A VLESS
// connect runs the process's own proxy core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "awg/manager.h"
#include "client_env.h"
#include "core/app/shared_app.h"
#include "core/config/app_config.h"
#include "core/storage/file_storage.h"
#include "fakes/fake_backend.h"
#include "vless/manager.h"

namespace tavrio::testing {
namespace {

using json = nlohmann::json;

class nullShell : public core::ShellHandle {
 public:
  Context Ctx() const override { return ctx_; }
  void EmitEvent(const std::string&, const json&) override {}
  Status SetClipboardText(const std::string&) override { return OK(); }
  void Show() override {}
  void Unminimise() override {}
  void SetAlwaysOnTop(bool) override {}
  void Quit() override {}
  Context ctx_ = Context::WithCancel(Context::Background());
};

// The application object with the AWG manager of the client namespace and
// the VLESS manager over the process's own proxy core.
class namespaceApp : public core::SharedApp {
 public:
  namespaceApp(std::shared_ptr<storage::Storage> st, std::shared_ptr<const config::AppConfig> cfg,
               awg::ManagerOptions opts)
      : SharedApp("tavrio", std::move(st), std::move(cfg)), opts_(std::move(opts)) {}
  std::pair<Manager, Manager> buildTunnelManagers(const std::string& product) override {
    return {awg::NewManager(product, opts_), vless::NewManager(product)};
  }
  void removeLeftoverUpdateScript() override {}
  void registerRemovalEntryIfInstalled() override {}
  std::string Hash() {
    std::lock_guard lk(reconnectMu);
    return lastConfigHash;
  }

 private:
  awg::ManagerOptions opts_;
};

class AppConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = topo_.Dir() / "home";
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
      setenv(v, (root_ + "/" + v).c_str(), 1);
    ASSERT_TRUE(topo_.StartServer(AWG_TUNNEL_BIN)) << topo_.ServerLog();
    enter_ = std::make_unique<Netns::Enter>(topo_.Client());
    env_ = std::make_unique<ClientEnv>(topo_.Dir());

    // The backend runs on the client namespace's loopback.
    ASSERT_TRUE(backend_.Start().ok());
    models::Request paid;
    paid.PublicRequestID = "paid-1";
    paid.SimplifiedStatus = "paid";
    paid.KeyLimit = 1;
    backend_.PutRequest(paid);
    fakes::TunnelSettings ts;
    ts.endpoint = "10.77.0.1:51820";
    ts.serverPublicKey = topo_.serverKeys.pub.Base64();
    ts.clientPrivateKey = topo_.clientKeys.priv.Base64();
    ts.addressPrefix = "10.66.0.";
    ts.addressBits = 24;
    ts.allowedIPs = "0.0.0.0/0";
    ts.dns = "10.66.0.1";
    backend_.SetTunnelSettings(ts);
    backend_.SetDocument("/lists/ru.zone", {200, "5.16.0.0/13\n", "text/plain"});

    auto cfg = std::make_shared<config::AppConfig>();
    cfg->ProductName = "tavrio";
    cfg->APIBaseURL = backend_.BaseURL();
    config::Connection c;
    c.KeyType = "tavrio";
    c.RelativePath = "client-api/v1/download-awg-key";
    c.RelativePathVLESS = "vless-api/v1/download-vless-key";
    c.IsLocalRoutingAvailable = true;
    c.LocalRoutingLink = backend_.BaseURL() + "/lists/ru.zone";
    cfg->Connections = {c};
    auto st = storage::FileStorage::InFolder(root_ + "/store");
    ASSERT_TRUE(st.ok());
    app_ = std::make_shared<namespaceApp>(*st, cfg, env_->opts);
    app_->Startup(shell_);
  }
  void TearDown() override {
    if (app_) (void)app_->DisconnectAWG();
    shell_->ctx_.Cancel();
    app_.reset();
    backend_.Stop();
    env_.reset();
    enter_.reset();
  }
  std::string routeTo(const std::string& dst) { return topo_.Client().IpOut("route get " + dst); }
  // The route table; default routes without their metric, which a tunnel
  // with a default route raises and leaves raised.
  std::string routes() {
    std::istringstream in(topo_.Client().IpOut("route show"));
    std::string out;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("default", 0) == 0) line = line.substr(0, line.find(" metric"));
      out += line + "\n";
    }
    return out;
  }
  std::string resolvConf() {
    std::ifstream f(env_->resolvConf);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // What the backend hands this device (the same text at every download).
  std::string downloaded() {
    return (*app_->DownloadAWGKey("paid-1", "", false))["raw_config"].get<std::string>();
  }
  void expectNothingLeft(const std::string& routesBefore, const std::string& dnsBefore) {
    EXPECT_EQ(*app_->GetAWGStatus(), "disconnected");
    EXPECT_NE(topo_.Client().Ip("link show tavrio-tunnel"), 0) << "interface removed";
    EXPECT_EQ(routes(), routesBefore);
    EXPECT_EQ(resolvConf(), dnsBefore);
  }

  Topology topo_;
  std::string root_;
  std::unique_ptr<Netns::Enter> enter_;
  std::unique_ptr<ClientEnv> env_;
  fakes::FakeBackend backend_;
  std::shared_ptr<nullShell> shell_ = std::make_shared<nullShell>();
  std::shared_ptr<namespaceApp> app_;
};

TEST_F(AppConnectTest, ConnectRoadThroughTheApplication) {
  const std::string routesBefore = routes(), dnsBefore = resolvConf();
  const std::string hash = core::sha256Hex(downloaded());

  // Full tunnel.
  auto st = app_->ConnectAWG("paid-1", "tavrio", "");
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(*app_->GetAWGStatus(), "connected");
  EXPECT_TRUE(*app_->IsAWGConnected());
  EXPECT_EQ(app_->Hash(), hash);
  EXPECT_NE(topo_.Client().IpOut("addr show dev tavrio-tunnel").find("10.66.0.2/24"), std::string::npos);
  EXPECT_EQ(topo_.Client().Exec("ping -c 1 -w 10 10.66.0.1"), 0) << topo_.ServerLog();
  EXPECT_NE(routeTo("5.16.0.1").find("dev tavrio-tunnel"), std::string::npos) << routeTo("5.16.0.1");
  EXPECT_NE(resolvConf().find("nameserver 10.66.0.1"), std::string::npos);

  ASSERT_TRUE(app_->DisconnectAWG().ok());
  expectNothingLeft(routesBefore, dnsBefore);
  EXPECT_EQ(app_->Hash(), "");

  // Local route: the domestic prefix leaves outside the tunnel, a foreign
  // address inside; the hash is still that of the downloaded text.
  st = app_->ConnectAWGWithOptions("paid-1", "tavrio", "", {{"local_route", true}});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(app_->Hash(), hash);
  EXPECT_NE(routeTo("5.16.0.1").find("via 10.77.0.1 dev phy0"), std::string::npos) << routeTo("5.16.0.1");
  EXPECT_NE(routeTo("8.8.8.8").find("dev tavrio-tunnel"), std::string::npos) << routeTo("8.8.8.8");
  EXPECT_EQ(topo_.Client().Exec("ping -c 1 -w 10 10.66.0.1"), 0) << "the tunnel's own /24 still crosses";

  // A configuration the runner refuses: the error and "error", the running
  // tunnel already stopped, the record unchanged.
  backend_.Override("/client-api/v1/download-awg-key", [](const auto&) {
    return fakes::Reply{200, "[Interface]\nPrivateKey = not-a-key\n", "text/plain"};
  });
  st = app_->ConnectAWG("paid-1", "tavrio", "");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("failed to start tunnel: Unable to load configuration from path"),
            std::string::npos)
      << st.error().Text();
  EXPECT_EQ(*app_->GetAWGStatus(), "error");
  EXPECT_FALSE(*app_->IsAWGConnected());
  EXPECT_EQ(app_->Hash(), hash);

  ASSERT_TRUE(app_->DisconnectAWG().ok());
  expectNothingLeft(routesBefore, dnsBefore);

  // VLESS: the backend's document (one VLESS proxy, no rules, so everything
  // goes DIRECT) runs in the process's own proxy core, whose TUN comes up;
  // a disconnect takes it away and leaves the system as it was.
  st = app_->ConnectAWGWithOptions("paid-1", "tavrio", "", {{"vpn_type", "vless"}});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_NE(topo_.Client().IpOut("addr show dev tavrio-vless").find("198.18.0.1/16"), std::string::npos);
  ASSERT_TRUE(app_->DisconnectAWG().ok());
  EXPECT_NE(topo_.Client().Ip("link show tavrio-vless"), 0);
  EXPECT_EQ(routes(), routesBefore);
  EXPECT_EQ(resolvConf(), dnsBefore);
}

}  // namespace
}  // namespace tavrio::testing
