// The tavrio product: names the product and hands its embedded files to the
// shared entry routine.
#include <csignal>
#include <string>
#include <vector>

#include "base/context.h"
#include "core/entry/cli.h"
#include "core/entry/run.h"

namespace {

// Until the window shells land: serve nothing, run until SIGINT/SIGTERM.
class waitingShell : public tavrio::core::WindowShell {
 public:
  tavrio::Status Run(tavrio::core::ShellOptions) override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    return {};
  }
};

}  // namespace

int main(int argc, char** argv) {
  tavrio::core::SetProcessArgs(std::vector<std::string>(argv + 1, argv + argc));
  waitingShell shell;
  return tavrio::core::Run("tavrio", tavrio::EmbeddedFS(), "", "", shell);
}
