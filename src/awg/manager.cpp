#include "awg/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "awg/tunnel_name.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "netcfg/linux/netlink_configurator.h"
#include "platform/paths.h"
#include "tun/links/device_node.h"
#include "tun/links/stale_links.h"

namespace tavrio::awg {

using namespace std::chrono_literals;

std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName, ManagerOptions opts) {
  if (auto st = tun::EnsureDeviceNode(); !st) {
    log::Logf("[awg] wintun.EnsureExtracted failed: {}", st.error().Text());
  }
  return std::make_shared<Manager>(sanitizeTunnelName(productName), std::move(opts));
}

Manager::Manager(std::string name, ManagerOptions opts)
    : tunnelName(std::move(name)), opts_(std::move(opts)) {}

Manager::~Manager() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lk(tasksMu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.detach();  // they hold a shared reference to what they touch
  }
}

netcfg::NetworkConfigurator* Manager::cfg() {
  if (opts_.runner.net.cfg) return opts_.runner.net.cfg.get();
  if (!systemCfg_) {
    auto c = netcfg::SystemConfigurator();
    if (!c) return nullptr;
    systemCfg_ = *c;
  }
  return systemCfg_.get();
}

Result<std::string> Manager::configDirectory() {
  std::string dir = opts_.configDir.empty() ? platform::RuntimeDir() + "/corvane" : opts_.configDir;
  // Every missing parent too; the last folder must be ours and private, as
  // the file inside holds the private key.
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Error(fmt::format("mkdir {}: {}", part, std::strerror(errno)));
    }
  }
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return Error(fmt::format("{} is not a private folder of this user", dir));
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  }
  return dir;
}

std::string Manager::ConfigPath() {
  std::shared_lock lk(mu);
  return configPath;
}

tavrio::Status Manager::Connect(const Context& ctx, const std::string& configText) {
  if (configText.empty()) return Error("empty awg config");
  std::unique_lock lk(mu);
  stopTunnelLocked(&ctx);
  if (auto* c = cfg()) tun::CleanupStaleLinks(ctx, tunnelName, *c);
  if (!tunnelservice::IsElevated()) return Error("administrator privileges required to start tunnel");
  currentState = tunnel::StatusConnecting;

  auto dir = configDirectory();
  if (!dir) {
    currentState = tunnel::StatusError;
    return Error::Wrap("failed to create config directory", dir.error());
  }
  std::string path = *dir + "/" + tunnelName + ".conf";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                 write(fd, configText.data(), configText.size()) == static_cast<ssize_t>(configText.size());
  int e = errno;
  if (fd >= 0) close(fd);
  if (!written) {
    currentState = tunnel::StatusError;
    if (fd >= 0) unlink(path.c_str());
    return Error::Wrap("failed to write config file", Error(std::strerror(e)));
  }
  configPath = path;

  std::shared_ptr<tunnelservice::TunnelManager> runner;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    runner = tunnelservice::NewTunnelManager(configText, tunnelName, opts_.runner);
    auto st = runner->Start();
    if (st) break;
    std::printf("tunnel start attempt %d/%d failed: %s\n", attempt, 3, st.error().Text().c_str());
    std::fflush(stdout);
    if (attempt == 3 || !isTransientAdapterError(st.error())) {
      currentState = tunnel::StatusError;
      return Error::Wrap("failed to start tunnel", st.error());
    }
    if (auto* c = cfg()) {
      tun::CleanupStaleLinks(ctx, tunnelName, *c);
      tun::WaitForStaleLinksGone(ctx, tunnelName, 5s, *c);
    }
  }

  tm = runner;
  currentState = tunnel::StatusConnected;
  uint64_t gen = ++connectGen;

  auto self = shared_from_this();
  std::lock_guard tl(tasksMu_);
  tasks_.emplace_back([self, gen] {
    uint32_t idx = self->lookupIfindex(self->tunnelName);
    if (self->connectGen.load() != gen) return;
    self->ownIfindex.store(idx);
    log::Logf("[awg] tunnel connected name={} ifindex={}", self->tunnelName, idx);
  });
  tasks_.emplace_back([self, runner] {
    auto st = runner->Wait();
    if (!st) {
      std::printf("tunnel exited with error: %s\n", st.error().Text().c_str());
      std::fflush(stdout);
    }
    std::unique_lock lk2(self->mu);
    if (self->tm != runner || self->currentState == tunnel::StatusDisconnected) return;
    if (!self->configPath.empty() && unlink(self->configPath.c_str()) == 0) self->configPath.clear();
    self->currentState = tunnel::StatusDisconnected;
    self->tm.reset();
    ++self->connectGen;
    self->ownIfindex.store(0);
  });
  return OK();
}

void Manager::stopTunnelLocked(const Context* ctx) {
  if (currentState == tunnel::StatusDisconnected) return;
  if (tm) {
    (void)tm->Stop();
    Context waitCtx = ctx ? *ctx : Context::WithTimeout(Context::Background(), 2s);
    while (tm->IsRunning() && !waitCtx.WaitFor(20ms)) {
    }
    if (!tm->IsRunning()) (void)tm->TakeExitError();
    tm.reset();
  }
  auto bg = Context::Background();
  if (auto* c = cfg()) {
    tun::CleanupStaleLinks(bg, tunnelName, *c);
    if (!tun::WaitForInterfaceGone(bg, tunnelName, 5s, *c)) {
      log::Logf("[awg] adapter {} still present after stop", gofmt::Quote(tunnelName));
    }
  }
  if (!configPath.empty()) {
    unlink(configPath.c_str());
    configPath.clear();
  }
  currentState = tunnel::StatusDisconnected;
  ++connectGen;
  ownIfindex.store(0);
}

tavrio::Status Manager::Disconnect(const Context&) {
  std::unique_lock lk(mu);
  auto forever = Context::Background();
  stopTunnelLocked(&forever);
  return OK();
}

Result<tunnel::Status> Manager::GetStatus(const Context&) {
  std::shared_lock lk(mu);
  if (tm && !tm->IsRunning() && currentState == tunnel::StatusConnected) return tunnel::Status(tunnel::StatusError);
  return currentState;
}

Result<bool> Manager::IsConnected(const Context& ctx) {
  auto s = GetStatus(ctx);
  return s.ok() && *s == tunnel::StatusConnected;
}

uint32_t Manager::lookupIfindex(const std::string& name) {
  if (name.empty()) return 0;
  for (int i = 0; i < 5; ++i) {
    if (auto* c = cfg()) {
      auto l = c->LinkByName(name);
      if (l) return l->index;
    }
    std::this_thread::sleep_for(100ms);
  }
  log::Logf("[awg] lookupIfindex: interface {} not found", gofmt::Quote(name));
  return 0;
}

}  // namespace tavrio::awg
