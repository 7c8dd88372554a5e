/*
 * Wires the application object, the tray and the window shell together and turns the outcome into
 * an exit status. The development settings and routing settings are applied first, then the
 * command line, which can end the run before an application object exists. The shell gets hooks
 * that share ownership of the application and the tray, so both live at least as long as the
 * hooks.
 */
#include "core/entry/run.h"

#include "base/log.h"
#include "core/app/shared_app.h"
#include "core/config/routing_sources.h"
#include "core/entry/cli.h"
#include "core/entry/native_strings.h"
#include "core/tray/noop_manager.h"

namespace tavrio::core {

int Run(const std::string& productName, const EmbeddedFS& ui, std::string_view iconConnected,
        std::string_view iconDisconnected, WindowShell& shell, const TrayFactory& newTray) {
  applyDevProxy();
  applyDevCAFile();
  config::InstallRoutingSettings();
  if (handleCLI(productName)) return 0;
  waitForParentExit();
  auto app = SharedApp::NewSharedApp(productName);
  std::shared_ptr<tray::Manager> trayManager = newTray ? newTray() : nullptr;
  // From here on trayManager is not null, so the hooks call it without a check; this also covers a
  // factory that returns null.
  if (!trayManager) trayManager = std::make_shared<tray::NoopManager>();

  ShellOptions opts;
  opts.title = productName;
  opts.assets = &ui;
  opts.singleInstanceID = productName + "-desktop-single-instance";
  opts.onSecondInstance = [app](const std::vector<std::string>&, const std::string&) { app->focusWindow(); };
  opts.bindings = app->bindings();
  opts.onStartup = [app, trayManager, productName, on = std::string(iconConnected),
                    off = std::string(iconDisconnected)](std::shared_ptr<ShellHandle> h) {
    // The weak copy has to be taken before the move below empties h. It lets the tray's quit
    // callback reach the shell without keeping the handle alive; once the handle is gone, quitting
    // from the tray does nothing.
    std::weak_ptr<ShellHandle> weakShell = h;
    app->Startup(std::move(h));
    const nativeStrings& texts = NativeStringsFor(productName);
    tray::Deps deps;
    deps.IconConnected = on;
    deps.IconDisconnected = off;
    deps.AppTitle = productName;
    deps.ShowLabel = texts.TrayShow;
    deps.QuitLabel = texts.TrayQuit;
    deps.GetStatus = [app] {
      auto st = app->GetAWGStatus();
      return st ? *st : std::string("disconnected");
    };
    deps.OnShow = [app] { app->focusWindow(); };
    deps.OnQuit = [weakShell] {
      if (auto s = weakShell.lock()) s->Quit();
    };
    trayManager->Start(std::move(deps));
  };
  opts.onShutdown = [trayManager] { trayManager->Stop(); };
  opts.trayShown = [trayManager] {
    const bool shown = trayManager->Shown();
    if (!shown) log::Logf("[tray] no system tray shows the icon: closing the window ends the program");
    return shown;
  };
  if (auto st = shell.Run(std::move(opts)); !st) {
    log::Logf("{}", st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace tavrio::core
