// awg-tunnel: one AWG tunnel from a configuration file, in the foreground,
// through the same tunnel runner the application uses. A configuration with
// ListenPort and peers without endpoints makes it a server.
//
//   awg-tunnel up FILE [--name NAME] [--ring-log] [--no-offloads] [--single-thread]
//                      [--journal FILE] [--resolv-conf FILE] [--socket-dir DIR]
//   awg-tunnel genkey          prints a new private key (base64)
//   awg-tunnel pubkey          reads a private key on standard input, prints its public key
//
// --no-offloads runs the TUN device and the UDP sockets without their
// segmentation and coalescing offloads (for comparing throughput).
// --single-thread seals on the TUN reader and opens on the receive threads
// instead of handing batches to the crypto workers (for comparing too). Logs go to standard error (or, with --ring-log, into the ring log file).
// --journal, --resolv-conf and --socket-dir move the crash-recovery journal
// (default /var/lib/amneziawg/NAME.journal), the resolver file the DNS
// settings go to when systemd-resolved does not run (default
// /etc/resolv.conf) and the folder of the configuration socket (default
// /run/amneziawg), so that tests and trials leave the machine's own alone.
// SIGINT or SIGTERM stops the tunnel cleanly; the exit status is 0 after a
// clean stop and the runner's exit code otherwise.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "conf/key.h"
#include "crypto/x25519.h"
#include "conn/linux/bind_options.h"
#include "netcfg/journal.h"
#include "platform/files.h"
#include "tun/linux_tun.h"
#include "tunnelservice/service_error.h"
#include "tunnelservice/tunnel_manager.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: awg-tunnel up FILE [--name NAME] [--ring-log] [--no-offloads] [--single-thread] [--journal FILE]\n"
               "                          [--resolv-conf FILE] [--socket-dir DIR]\n"
               "       awg-tunnel genkey\n"
               "       awg-tunnel pubkey < PRIVATE-KEY\n");
  return 64;
}

int genkey() {
  std::printf("%s\n", tavrio::conf::Key(tavrio::crypto::NewPrivateKey()).Base64().c_str());
  return 0;
}

int pubkey() {
  std::string line;
  std::getline(std::cin, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  auto key = tavrio::conf::Key::FromBase64(line);
  if (!key) {
    std::fprintf(stderr, "awg-tunnel: %s\n", key.error().Text().c_str());
    return 65;
  }
  std::printf("%s\n", key->Public().Base64().c_str());
  return 0;
}

std::string baseName(const std::string& path) {
  std::string b = path.substr(path.find_last_of('/') + 1);
  if (auto dot = b.rfind(".conf"); dot != std::string::npos && dot + 5 == b.size()) b.resize(dot);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrio;
  if (argc == 2 && std::string(argv[1]) == "genkey") return genkey();
  if (argc == 2 && std::string(argv[1]) == "pubkey") return pubkey();
  if (argc < 3 || std::string(argv[1]) != "up") return usage();
  std::string file = argv[2], name = baseName(file);
  bool ringLog = false, offloads = true, singleThread = false;
  std::string journalPath, resolvConf, socketDir;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--ring-log") {
      ringLog = true;
    } else if (a == "--single-thread") {
      singleThread = true;
    } else if (a == "--no-offloads") {
      offloads = false;
    } else if (a == "--journal" && i + 1 < argc) {
      journalPath = argv[++i];
    } else if (a == "--resolv-conf" && i + 1 < argc) {
      resolvConf = argv[++i];
    } else if (a == "--socket-dir" && i + 1 < argc) {
      socketDir = argv[++i];
    } else {
      return usage();
    }
  }
  auto read = platform::ReadFile(file);
  if (!read) {
    std::fprintf(stderr, "awg-tunnel: cannot read %s\n", file.c_str());
    return 66;
  }
  const std::string& text = *read;

  // SIGINT and SIGTERM are taken by a thread of their own in sigwait; they
  // are blocked before any other thread starts, so all threads inherit that.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto opts = tunnelservice::DefaultRunnerOptions();
  opts.ringLog = ringLog;
  opts.inlineCrypto = singleThread;
  if (!resolvConf.empty()) opts.resolvConfPath = resolvConf;
  if (!socketDir.empty()) opts.socketDir = socketDir;
  if (!journalPath.empty()) {
    auto j = netcfg::Journal::Open(journalPath);
    if (!j) {
      std::fprintf(stderr, "awg-tunnel: %s\n", j.error().Text().c_str());
      return 1;
    }
    opts.net.journal = std::shared_ptr<netcfg::Journal>(std::move(*j));
  }
  if (!offloads) {
    opts.createTun = [](const std::string& tunName, int mtu) -> Result<std::shared_ptr<tun::Device>> {
      tun::CreateOptions c;
      c.name = tunName;
      c.mtu = mtu;
      c.offloads = false;
      auto d = tun::CreateTUN(c);
      if (!d) return d.error();
      return std::shared_ptr<tun::Device>(std::move(*d));
    };
    opts.newBind = [] {
      conn::LinuxBindOptions b;
      b.segmentation = false;
      b.coalescing = false;
      return std::shared_ptr<conn::Bind>(conn::NewLinuxBindWithOptions(std::move(b)));
    };
  }
  auto runner = tunnelservice::NewTunnelManager(text, name, opts);
  if (auto st = runner->Start(); !st) {
    std::fprintf(stderr, "awg-tunnel: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::atomic<bool> exiting{false};
  Status stopped;
  std::thread signals([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (!exiting) stopped = runner->Stop();
  });
  Status st = runner->Wait();
  // The runner ended on its own or through a signal; either way the signal
  // thread is woken (or finds the signal pending) and ends.
  exiting = true;
  pthread_kill(signals.native_handle(), SIGINT);
  signals.join();
  if (st.ok() && !stopped.ok() && stopped.error().Find<services::ServiceCode>()) st = stopped;
  if (st.ok()) return 0;
  std::fprintf(stderr, "awg-tunnel: %s\n", st.error().Text().c_str());
  const auto* code = st.error().Find<services::ServiceCode>();
  return code && code->code < 256 ? static_cast<int>(code->code) : 1;
}
