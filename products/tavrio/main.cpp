// The tavrio product: names the product, hands its embedded files and tray
// icons to the shared entry routine, and picks the window shell:
//   tavrio                              the desktop window
//   tavrio --headless [--listen ADDR]   the UI and its bridge over HTTP on loopback
#include <string>
#include <vector>

#include "core/entry/cli.h"
#include "core/entry/run.h"
#include "core/tray/new_manager.h"
#include "embedded.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/headless/headless_shell.h"

namespace {

// The value of "--listen ADDR" or "--listen=ADDR", or "".
std::string listenArg(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].rfind("--listen=", 0) == 0) return args[i].substr(9);
    if (args[i] == "--listen" && i + 1 < args.size()) return args[i + 1];
  }
  return "";
}

bool hasArg(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args) {
    if (x == a) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string product = "tavrio";
  std::vector<std::string> args(argv + 1, argv + argc);
  tavrio::core::SetProcessArgs(args);
  const auto& ui = tavrio::product::EmbeddedUI();
  const auto& icons = tavrio::product::EmbeddedIcons();
  const auto on = icons.Read("icons/connected.ico").value_or("");
  const auto off = icons.Read("icons/disconnected.ico").value_or("");

  if (hasArg(args, "--headless")) {
    tavrio::core::SetSelfInstallDefault(false);
    tavrio::shell::HeadlessShell shell({listenArg(args)});
    return tavrio::core::Run(product, ui, on, off, shell);
  }
  tavrio::shell::GtkShell shell(argc, argv);
  return tavrio::core::Run(product, ui, on, off, shell, [&] { return tavrio::tray::NewManager(product); });
}
