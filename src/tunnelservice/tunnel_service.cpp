/*
 * Carries one tunnel from configuration text to a working interface and back, on the thread that
 * calls Execute. Start-up is a fixed series of steps; one that fails returns through a shared
 * helper that records code and error and then runs the same clean-up as a normal stop. Afterwards
 * a loop sleeps on the request queue, which the interface watcher and the device's closing can
 * interrupt. Several helpers hold plain pointers to objects local to Execute, so the clean-up
 * order matters, and a watchdog limits how long it may take.
 */
#include "tunnelservice/tunnel_service.h"

#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "conf/parser.h"
#include "conf/uapi_writer.h"
#include "device/device.h"
#include "device/logger.h"
#include "netcfg/linux/netlink_configurator.h"
#include "netcfg/linux/netlink_notifier.h"
#include "netcfg/rollback.h"
#include "platform/files.h"
#include "platform/spare_processors.h"
#include "ringlogger/global.h"
#include "tunnelservice/deterministic_guid.h"
#include "tunnelservice/interface_watcher.h"
#include "tunnelservice/service_error.h"

namespace tavrio::tunnelservice {
namespace {

constexpr const char* kVersion = "0.3.15";

// The engine's sockets as the default-route monitor sees them.
class BindPinner final : public netcfg::SocketBinder {
 public:
  // Keeps only a reference, so the bind has to outlive every use of this adapter.
  explicit BindPinner(conn::Bind& b) : bind_(b) {}
  Status BindSocketToInterface4(uint32_t ifindex, bool blackhole) override {
    return bind_.BindSocketToInterface4(ifindex, blackhole);
  }
  Status BindSocketToInterface6(uint32_t ifindex, bool blackhole) override {
    return bind_.BindSocketToInterface6(ifindex, blackhole);
  }

 private:
  conn::Bind& bind_;
};

std::string userAgent() {
  utsname u{};
  std::string os = "Linux", arch = "amd64";
  if (uname(&u) == 0) {
    os = std::string("Linux ") + u.release;
    std::string m = u.machine;
    // Machine names are turned into Go's spelling, so aarch64 is reported as arm64; others pass
    // unchanged. When uname fails, the defaults "Linux" and "amd64" stay.
    arch = m == "x86_64" ? "amd64" : m == "aarch64" ? "arm64" : m;
  }
  return fmt::format("WireGuard/{} ({}; {})", kVersion, os, arch);
}

// Every thread of the process with its name and where it waits (kernel
// stacks too when the kernel shows them).
std::vector<std::string> threadDump() {
  std::vector<std::string> lines;
  DIR* d = opendir("/proc/self/task");
  if (!d) return lines;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::string base = std::string("/proc/self/task/") + e->d_name + "/";
    // An unreadable file counts as empty, as when a thread ends during the listing: its wait place
    // shows as "?" and no stack lines follow.
    auto slurp = [](const std::string& p) { return platform::ReadFile(p).value_or(""); };
    std::string comm = slurp(base + "comm"), wchan = slurp(base + "wchan");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    lines.push_back(fmt::format("thread {} ({}) waiting in {}", e->d_name, comm, wchan.empty() ? "?" : wchan));
    std::istringstream stack(slurp(base + "stack"));
    for (std::string l; std::getline(stack, l);) lines.push_back("  " + l);
  }
  closedir(d);
  return lines;
}

// Limits the time of a clean-up from a thread of its own. Unless Stop comes within the limit, it
// logs all threads and calls the handler, or ends the process when there is none. A handler that
// returns ends just this thread; the blocked clean-up is left as it is.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, std::function<void()> onDeadlock)
      : thread_([this, limit, onDeadlock = std::move(onDeadlock)] {
          std::unique_lock lk(mu_);
          // True means Stop was called in time. The flag is also tested before sleeping, so a Stop
          // that comes before the wait is not missed.
          if (cv_.wait_for(lk, limit, [&] { return stopped_; })) return;
          log::Log("Failed to shutdown after 30 seconds. Probably dead locked. Printing stack and killing.");
          for (const auto& l : threadDump()) {
            if (l.find_first_not_of(" \t") != std::string::npos) log::Log(l);
          }
          if (onDeadlock) {
            onDeadlock();
          } else {
            _exit(777);
          }
        }) {}
  void Stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    // Stop runs again from the destructor after an explicit call; the joinable test makes the
    // second one do nothing.
    if (thread_.joinable()) thread_.join();
  }
  ~Watchdog() { Stop(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  // Declared last because its thread starts during construction and uses the mutex, condition and
  // flag, which must be initialised by then.
  std::thread thread_;
};

// Fills the network members of `env` that were left empty.
Status completeEnv(NetEnv& env, const RunnerOptions& opts, const std::string& name) {
  if (!env.cfg) {
    auto c = netcfg::NetlinkConfigurator::Open();
    if (!c) return c.error();
    env.cfg = *c;
  }
  if (!env.notifier) {
    auto n = netcfg::NetlinkNotifier::Start();
    if (!n) return n.error();
    env.notifier = *n;
  }
  if (!env.journal) {
    auto path = netcfg::DefaultJournalPath(name);
    if (path) {
      auto j = netcfg::Journal::Open(*path);
      if (j) {
        env.journal = std::shared_ptr<netcfg::Journal>(std::move(*j));
      } else {
        log::Logf("Warning: {}", j.error().Text());  // the run goes on without crash recovery
      }
    }
  }
  if (!env.dns) {
    netcfg::DNSOptions d;
    d.resolvConfPath = opts.resolvConfPath;
    // A plain pointer, null without a journal; this is why the journal is settled before the DNS
    // configurator is made.
    d.journal = env.journal.get();
    env.dns = netcfg::NewDNSConfigurator(d);
  }
  return OK();
}

}  // namespace

ExitResult tunnelServiceImpl::Execute(BoundedQueue<ChangeRequest>& requests, BoundedQueue<ServiceStatus>& changes) {
  // Status reports are offered without waiting, so a full queue that nobody reads cannot hold up
  // the run.
  changes.TryPush({StateStartPending, 0});

  services::ServiceError serviceError = services::ServiceError::Success;
  Error err;
  std::optional<conf::Config> config;
  std::shared_ptr<tun::Device> tunDev;
  std::shared_ptr<conn::Bind> bind;
  std::unique_ptr<device::Device> dev;
  std::unique_ptr<interfaceWatcher> watcher;
  std::unique_ptr<UAPIListener> uapi;
  std::thread closeWatch;  // interrupts the request wait when the device closes itself
  // A copy, so what is filled in below belongs to this run and the options stay as given.
  NetEnv env = opts_.net;

  // The single way out, for failures at any step and for normal stops. It reads the locals by
  // reference and tests each for null, since an early failure leaves later objects unmade.
  auto cleanup = [&]() -> ExitResult {
    ExitResult r;
    if (serviceError != services::ServiceError::Success) {
      r.serviceSpecific = true;
      r.exitCode = static_cast<uint32_t>(serviceError);
    }
    // On a normal stop the code is Success and the error empty, so nothing is logged and the down
    // scripts may run.
    r.err = services::CombineErrors(err, serviceError);
    if (r.err) log::Log(r.err.Text());
    changes.TryPush({StateStopPending, 0});
    Watchdog watchdog(opts_.shutdownWatchdog, opts_.onDeadlock);
    // Remembered now because the device is already released when PostDown is considered.
    const bool deviceMade = dev != nullptr;
    // The down scripts belong to a run without an error. A failing PreDown sets the error too,
    // which makes PostDown be skipped.
    if (!r.err && deviceMade && config) {
      if (auto st = runScriptCommand(config->Interface.PreDown, tunnelName_, opts_.scriptPolicy); !st) r.err = st.error();
    }
    // The order matters from here. The watcher and the UAPI listener go before the device they
    // work on; closing the device then ends the wait in the closing thread, which must be joined
    // before the device object is released, as it holds a plain pointer to it.
    if (watcher) watcher->Destroy();
    if (uapi) uapi->Close();
    if (dev) dev->Close();
    if (closeWatch.joinable()) closeWatch.join();
    dev.reset();
    if (!r.err && deviceMade && config) (void)runScriptCommand(config->Interface.PostDown, tunnelName_, opts_.scriptPolicy);
    watcher.reset();
    watchdog.Stop();
    log::Log("Shutting down");
    return r;
  };
  // Sets code and error before running the clean-up, which reads both; each caller returns the
  // result at once.
  auto fail = [&](services::ServiceError code, Error e) {
    serviceError = code;
    err = std::move(e);
    return cleanup();
  };

  if (opts_.ringLog) {
    if (auto st = ringlogger::InitGlobalLogger("TUN"); !st) {
      log::Logf("Warning: unable to initialize ringlogger: {}", st.error().Text());
    }
  }

  auto parsed = conf::FromWgQuickWithUnknownEncoding(confString_, tunnelName_);
  if (!parsed) return fail(services::ServiceError::LoadConfiguration, parsed.error());
  config = std::move(*parsed);
  config->DeduplicateNetworkEntries();

  log::SetPrefix(fmt::format("[{}] ", tunnelName_));
  log::Logf("Starting {}", userAgent());

  if (auto st = completeEnv(env, opts_, tunnelName_); !st) return fail(services::ServiceError::SetNetConfig, st.error());
  // Whatever an earlier run of this tunnel left behind goes first.
  if (env.journal && !env.journal->Entries().empty()) {
    auto undone = netcfg::Rollback(*env.journal, *env.cfg);
    if (undone) log::Logf("Undid {} change(s) left by an earlier run", *undone);
  }

  log::Log("Watching network interfaces");
  auto w = interfaceWatcher::watchInterface(env);
  if (!w) return fail(services::ServiceError::SetNetConfig, w.error());
  watcher = std::move(*w);

  log::Log("Resolving DNS names");
  // Host names are resolved before the interface is created, so a failed lookup ends the run
  // without having made one.
  auto uapiConf = opts_.resolver ? conf::ToUAPI(*config, *opts_.resolver) : conf::ToUAPI(*config);
  if (!uapiConf) return fail(services::ServiceError::DNSLookup, uapiConf.error());

  log::Log("Creating Wintun interface");
  Error lastErr;
  // Up to five tries, a second apart, while the system has been up for four minutes or less. At
  // T+30s all five may be used; at T+5min the first failure is final. Without an uptime function
  // the time counts as 0, so every try is made.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto guid = deterministicGUID(*config);
    // The interface is created with an MTU of 1420; the configured value is not read at this
    // point.
    auto t = opts_.createTun(config->Name, 1420);
    if (t) {
      tunDev = *t;
      // The identity rides along as the interface's alias.
      std::ofstream(fmt::format("/sys/class/net/{}/ifalias", config->Name)) << GUIDString(guid);
      break;
    }
    lastErr = t.error();
    auto up = opts_.uptime ? opts_.uptime() : std::chrono::milliseconds(0);
    // The last attempt leaves here as well, so no useless sleep follows it.
    if (up > std::chrono::minutes(4) || attempt == 4) break;
    if (opts_.sleep) opts_.sleep(std::chrono::seconds(1));
    log::Logf("Retrying Wintun creation after failure because system just booted (T+{}): {}",
              gofmt::FormatDuration(up), lastErr.Text());
  }
  if (!tunDev) return fail(services::ServiceError::CreateTunDevice, lastErr);

  // PreUp runs when the interface exists but no device uses it yet, so the script can already
  // refer to it by name.
  if (auto st = runScriptCommand(config->Interface.PreUp, tunnelName_, opts_.scriptPolicy); !st) {
    return fail(services::ServiceError::RunScript, st.error());
  }

  log::Log("WARNING: WFP firewall disabled");
  log::Log("Keeping privileges (in-process tunnel)");

  log::Log("Creating interface instance");
  bind = opts_.newBind();
  device::Device::Options devOpts;
  devOpts.inlineCrypto = opts_.inlineCrypto;
  // The shared pointer keeps one SpareProcessors object across all calls, and lets the lambda be
  // copied as std::function requires.
  devOpts.spareProcessors = [spare = std::make_shared<platform::SpareProcessors>()] { return spare->Ask(); };
  dev = device::Device::NewDevice(tunDev, bind, device::NewLogger(""), devOpts);

  log::Log("Setting interface configuration");
  // Listening starts here, but requests are served only once the device is configured. Failing to
  // listen is not fatal: the pointer stays null and later steps skip it.
  auto listener = UAPIListener::Listen(opts_.socketDir, config->Name);
  if (listener) {
    uapi = std::move(*listener);
  } else {
    log::Logf("Warning: unable to listen on UAPI pipe, continuing without UAPI: {}", listener.error().Text());
  }
  // Applies the settings with the endpoint names already resolved.
  if (auto st = dev->IpcSet(*uapiConf); !st) return fail(services::ServiceError::DeviceSetConfig, st.error());

  log::Log("Bringing peers up");
  (void)dev->Up();
  TunInterface ti{tunDev->Index(), config->Name};
  // Routes need the interface raised; a TUN interface starts down.
  if (auto st = env.cfg->SetLinkUp(ti.index, true); !st) return fail(services::ServiceError::SetNetConfig, st.error());

  // The loop below sleeps until a request comes or one of these wakes it.
  watcher->OnError([&requests] { requests.Interrupt(); });
  // Waits on the device in its own thread, because the loop can sleep on the queue alone.
  closeWatch = std::thread([d = dev.get(), &requests] {
    d->Wait();
    requests.Interrupt();
  });
  watcher->Configure(std::make_shared<BindPinner>(dev->GetBind()), *config, ti);

  if (uapi) {
    log::Log("Listening for UAPI requests");
    device::Device* d = dev.get();
    // The handler uses the device through a plain pointer, which is why the clean-up closes the
    // listener first.
    uapi->Serve([d](ipc::Conn& c) { d->IpcHandle(c); });
  }

  // A failing PostUp ends the run as an error, so neither PreDown nor PostDown follows.
  if (auto st = runScriptCommand(config->Interface.PostUp, tunnelName_, opts_.scriptPolicy); !st) {
    return fail(services::ServiceError::RunScript, st.error());
  }

  // Running means the interface set-up went through: a failure it posted
  // ends the start-up here instead of after the running report.
  if (auto we = watcher->NextError(std::chrono::milliseconds(0))) return fail(we->serviceError, we->err);
  // The accepted controls are a bit mask: 1 | 5 = 5, which sets bit 0 for stop and bit 2 for
  // shutdown.
  changes.TryPush({StateRunning, ControlStop | ControlShutdown});
  log::Log("Startup complete");

  for (;;) {
    // Woken by a request, the queue's closing, the device closing or an
    // interface error; the timeout is only a backstop.
    if (auto req = requests.Pop(std::chrono::minutes(1))) {
      if (req->cmd == ControlStop || req->cmd == ControlShutdown) return cleanup();
      if (req->cmd == ControlInterrogate) {
        // Answers with the state the requester itself put into the request.
        changes.TryPush({req->currentStatus, 0});
      } else {
        log::Logf("Unexpected service control request #{}\n", req->cmd);
      }
      // Goes back to the queue before looking at the other sources. No wake-up is lost, as an
      // interrupt stays pending until a Pop finds no item.
      continue;
    }
    // Both cases end the run without an error. The queue is closed when the owning manager is
    // destroyed, and requests still in it are handled first.
    if (requests.Closed() || dev->IsClosed()) return cleanup();
    // The first interface error ends the run with the code the watcher gave it. When there is
    // none, the wake-up was the timeout or already dealt with, and the loop waits again.
    if (auto we = watcher->NextError(std::chrono::milliseconds(0))) return fail(we->serviceError, we->err);
  }
}

}  // namespace tavrio::tunnelservice
