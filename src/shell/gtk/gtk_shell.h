// The desktop window shell: a frameless GTK 3 window holding a WebKitGTK
// view of the embedded UI (served under tavrio://app/), the page's calls and
// events over WebKit's script-message channel, a tray-friendly close (the
// close button hides the window) and one instance per identifier.
//
// Threads: GTK runs on the thread that calls Run. Each page call runs on a
// worker thread, so a slow method never blocks the window; its outcome is
// delivered back on the GTK thread. ShellHandle operations may be called
// from any thread.
#pragma once

#include "core/shell/window_shell.h"

namespace tavrio::shell {

class GtkShell : public core::WindowShell {
 public:
  // argc/argv go to GTK's own option parsing.
  GtkShell(int argc, char** argv) : argc_(argc), argv_(argv) {}
  // Fails when no display can be opened. A second instance hands over its
  // arguments and returns success at once.
  [[nodiscard]] Status Run(core::ShellOptions options) override;

 private:
  int argc_;
  char** argv_;
};

}  // namespace tavrio::shell
