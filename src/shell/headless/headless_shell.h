// The window shell without a window: the embedded UI and the bridge are
// served over HTTP on loopback (see BridgeServer) for a browser or a test.
// Run prints one line "bridge: http://127.0.0.1:PORT/?token=TOKEN" and
// serves until the shell's Quit or, when enabled, SIGINT/SIGTERM.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "core/shell/window_shell.h"

namespace tavrio::shell {

struct HeadlessOptions {
  // "HOST:PORT", "HOST" or "PORT"; HOST is 127.0.0.1, localhost or [::1].
  // Empty: 127.0.0.1 and a free port.
  std::string listen;
  std::ostream* announce = nullptr;  // where the bridge line goes; standard output when null
  bool handleSignals = true;         // quit on SIGINT/SIGTERM
};

// The loopback address and port of a --listen value; other addresses are refused.
[[nodiscard]] Result<std::pair<std::string, int>> ParseListenAddress(std::string_view listen);

class HeadlessShell : public core::WindowShell {
 public:
  explicit HeadlessShell(HeadlessOptions options) : options_(std::move(options)) {}
  [[nodiscard]] Status Run(core::ShellOptions options) override;

 private:
  HeadlessOptions options_;
};

}  // namespace tavrio::shell
