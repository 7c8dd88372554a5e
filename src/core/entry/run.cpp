#include "core/entry/run.h"

#include "base/log.h"
#include "core/app/shared_app.h"
#include "core/entry/cli.h"

namespace tavrio::core {

int Run(const std::string& productName, const EmbeddedFS& ui, std::string_view iconConnected,
        std::string_view iconDisconnected, WindowShell& shell) {
  applyDevProxy();
  if (handleCLI(productName)) return 0;
  waitForParentExit();
  auto app = SharedApp::NewSharedApp(productName);

  ShellOptions opts;
  opts.title = productName;
  opts.assets = &ui;
  opts.singleInstanceID = productName + "-desktop-single-instance";
  opts.onSecondInstance = [app](const std::vector<std::string>&, const std::string&) { app->focusWindow(); };
  opts.bindings = app->bindings();
  opts.onStartup = [app](std::shared_ptr<ShellHandle> h) { app->Startup(std::move(h)); };
  opts.onShutdown = [] {};
  if (auto st = shell.Run(std::move(opts)); !st) {
    log::Logf("{}", st.error().Text());
    return 1;
  }
  return 0;
}

}  // namespace tavrio::core
