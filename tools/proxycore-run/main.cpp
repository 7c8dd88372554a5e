// proxycore-run: runs the proxy core on one configuration document (JSON or
// YAML) in the foreground, in the calling network namespace, until SIGINT or
// SIGTERM; for trials and benchmarks of the engine outside the application.
//
//   proxycore-run DOCUMENT [--journal-dir DIR] [--home DIR]
//
// The document goes to the core as it is: "tun"."device" names the TUN
// inbound. The core's log stream goes to standard error, one event a line
// ("LEVEL: text"). --journal-dir moves the journal of route changes (default:
// the tunnel service's state folder) so that trials leave the machine's own
// alone; --home is the core's folder for its files. An apply the core refuses
// exits with status 1 and its error; a signal stops the engine (routes and
// TUN undone) and exits with status 0.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "platform/files.h"
#include "proxycore/engine_core.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: proxycore-run DOCUMENT [--journal-dir DIR] [--home DIR]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrio;
  if (argc < 2) return usage();
  const std::string file = argv[1];
  proxycore::EngineCoreOptions opts;
  std::string home;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--journal-dir" && i + 1 < argc) {
      opts.journalDir = argv[++i];
    } else if (a == "--home" && i + 1 < argc) {
      home = argv[++i];
    } else {
      return usage();
    }
  }
  auto doc = platform::ReadFile(file);
  if (!doc) {
    std::fprintf(stderr, "proxycore-run: %s\n", doc.error().Text().c_str());
    return 66;
  }

  // Blocked before any thread starts, so every thread inherits the mask and
  // only the sigwait below takes the signals.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  proxycore::EngineCore core(opts);
  if (!home.empty()) core.SetHomeDir(home);
  auto logs = core.SubscribeLogs();
  std::thread printer([logs] {
    while (auto ev = logs->Next()) {
      std::fprintf(stderr, "%s: %s\n", proxycore::LevelName(ev->level), ev->text.c_str());
    }
  });
  auto finish = [&] {
    core.Shutdown();
    core.Unsubscribe(logs);
    printer.join();
  };

  if (auto st = core.ParseAndApply(*doc); !st) {
    finish();
    std::fprintf(stderr, "proxycore-run: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::fprintf(stderr, "proxycore-run: running\n");
  int sig = 0;
  sigwait(&stopSignals, &sig);
  finish();
  return 0;
}
