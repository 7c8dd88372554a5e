// A small stand-in for the product's executable in install, update and
// removal tests, copied under whatever name a test needs:
//   NAME [ARGS...]            appends "NAME|ARGS" to $FAKE_PRODUCT_LOG and ends
//   NAME --sleep              the same, then runs until SIGTERM; on SIGTERM it
//                             appends "NAME|exiting folder=yes|no" (whether its
//                             own folder still exists) before it ends
//   NAME uninstall PRODUCT [--silent]   runs the uninstaller and exits with its status
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/install/install_paths.h"
#include "core/install/uninstaller.h"

namespace {

volatile sig_atomic_t terminated = 0;

void logLine(const std::string& line) {
  const char* path = std::getenv("FAKE_PRODUCT_LOG");
  if (!path || !*path) return;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string l = line + "\n";
  ssize_t ignored = write(fd, l.data(), l.size());
  (void)ignored;
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string exe = n > 0 ? std::string(self, static_cast<size_t>(n)) : argv[0];
  if (!args.empty() && args[0] == "uninstall" && args.size() >= 2) {
    bool silent = args.size() > 2 && args[2] == "--silent";
    tavrio::install::UninstallOptions options;
    options.question = "Remove " + args[1] + "?";
    return tavrio::install::runUninstall(args[1], silent, options);
  }
  std::string joined;
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  logLine(tavrio::install::baseName(exe) + "|" + joined);
  if (args.empty() || args[0] != "--sleep") return 0;
  struct sigaction sa {};
  sa.sa_handler = [](int) { terminated = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  while (!terminated) pause();
  const bool present = access(tavrio::install::dirName(exe).c_str(), F_OK) == 0;
  logLine(tavrio::install::baseName(exe) + "|exiting folder=" + (present ? "yes" : "no"));
  return 0;
}
