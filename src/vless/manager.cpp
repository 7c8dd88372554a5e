/*
 * Drives the in-process proxy core through connect and disconnect. Connect turns the envelope into
 * a document, then startLocked applies it and polls until the interface shows up; a failure shuts
 * the core down and is tried once more after a clean-up of old links. The log forwarder supplies
 * the core's own TUN error, which is added to the reason when the interface never appears.
 */
#include "vless/manager.h"

#include <fmt/format.h>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/strings.h"
#include "netcfg/linux/netlink_configurator.h"
#include "platform/files.h"
#include "tun/links/device_node.h"
#include "tun/links/stale_links.h"
#include "vless/envelope.h"
#include "vless/tunnel_name.h"

namespace tavrio::vless {

namespace {
constexpr int kAttempts = 2;
}  // namespace

std::shared_ptr<tunnel::Manager> NewManager(const std::string& productName, ManagerOptions opts) {
  if (auto st = tun::EnsureDeviceNode(); !st) {
    log::Logf("[vless] wintun.EnsureExtracted failed: {}", st.error().Text());
  }
  const std::string name = sanitizeTunnelName(productName);
  if (opts.homeDir.empty()) opts.homeDir = mihomoHomeDir(productName);
  // The core may keep caches of the user's traffic there: private to the user.
  if (auto st = platform::MakeDirs(opts.homeDir, 0700); !st) {
    log::Logf("[vless] mkdir home {} failed: {}", gofmt::Quote(opts.homeDir), st.error().Text());
  }
  if (!opts.core) opts.core = proxycore::DefaultCore();
  // The options are moved into the manager two lines below, so the core and its folder are settled
  // first.
  opts.core->SetHomeDir(opts.homeDir);
  auto forwarder = LogForwarder::For(opts.core);
  return std::make_shared<Manager>(name, std::move(opts), std::move(forwarder));
}

Manager::Manager(std::string name, ManagerOptions opts, std::shared_ptr<LogForwarder> forwarder)
    : tunnelName(std::move(name)), opts_(std::move(opts)), forwarder_(std::move(forwarder)) {}

// An injected configurator wins; otherwise the system one is made on first use. A failed creation
// is not tried again and leaves null, so callers check the pointer.
netcfg::NetworkConfigurator* Manager::net() {
  if (opts_.net) return opts_.net.get();
  std::call_once(netOnce_, [this] {
    if (auto c = netcfg::SystemConfigurator()) systemNet_ = *c;
  });
  return systemNet_.get();
}

Manager::~Manager() {
  std::lock_guard lk(mu_);
  // Also true after a failed Connect, where one more shutdown is made.
  if (status_.load() != State::Disconnected) shutdownCore();
}

void Manager::shutdownCore() {
  opts_.core->Shutdown();
  opts_.core->ClearTunRecord();
}

tavrio::Status Manager::Connect(const Context& ctx, const std::string& envelopeText) {
  std::lock_guard lk(mu_);
  // Tested before the status is touched, so a blank text leaves a running tunnel as it was.
  if (strings::TrimSpace(envelopeText).empty()) return Error("empty vless config");
  auto document = prepareMihomoConfig(envelopeText, tunnelName);
  if (!document) {
    status_.store(State::Error);
    return document.error();
  }
  status_.store(State::Connecting);
  // The loop has no condition of its own: it ends by the return on success or by the one after the
  // last failure.
  for (int attempt = 1;; ++attempt) {
    auto index = startLocked(ctx, *document);
    if (index) {
      ownIfindex.store(*index);
      status_.store(State::Connected);
      log::Logf("[vless] tunnel connected name={} ifindex={}", tunnelName, *index);
      return OK();
    }
    log::Logf("[vless] start attempt {}/{} failed: {}", attempt, kAttempts, index.error().Text());
    shutdownCore();
    if (attempt == kAttempts || ctx.Done()) {
      ownIfindex.store(0);
      status_.store(State::Error);
      return index.error();
    }
    if (auto* n = net()) {
      tun::CleanupStaleLinks(ctx, tunnelName, *n);
      tun::WaitForStaleLinksGone(ctx, tunnelName, opts_.removalTimeout, *n);
    }
  }
}

Result<uint32_t> Manager::startLocked(const Context& ctx, const std::string& document) {
  // Keeps an error of an earlier attempt from being blamed for this one.
  forwarder_->ClearLastTunError();
  if (auto st = opts_.core->ParseAndApply(document); !st)
    return Error::Wrap("parse mihomo config", st.error());
  auto index = waitForIfindex(ctx, tunnelName);
  if (!index) {
    const std::string tunError = forwarder_->LastTunError();
    // With a TUN error at hand the text nests three deep: the adapter never came up, the wait's
    // own error, then what the core reported.
    return Error::Wrap(fmt::format("vless adapter {} never came up", gofmt::Quote(tunnelName)),
                       tunError.empty() ? index.error() : Error::Wrap(index.error().Text(), Error(tunError)));
  }
  return index;
}

Result<uint32_t> Manager::waitForIfindex(const Context& ctx, const std::string& name) {
  if (name.empty()) return Error("empty tunnel name");
  // With the defaults, 40 tries of 150 ms give about 6 s. The lookup comes before the pause, so an
  // interface that is already there costs no wait.
  for (int i = 0; i < opts_.ifindexTries; ++i) {
    if (auto* n = net()) {
      if (auto link = n->LinkByName(name)) return link->index;
    }
    if (ctx.WaitFor(opts_.ifindexInterval)) return ctx.Err();
  }
  return Error(fmt::format("interface {} not found after {}", gofmt::Quote(name),
                           gofmt::FormatDuration(opts_.ifindexInterval * opts_.ifindexTries)));
}

tavrio::Status Manager::Disconnect(const Context&) {
  std::lock_guard lk(mu_);
  shutdownCore();
  if (auto* n = net()) {
    // Uses a background context, so a caller's cancelled one cannot cut the wait short.
    if (!tun::WaitForInterfaceGone(Context::Background(), tunnelName, opts_.removalTimeout, *n)) {
      log::Logf("[vless] adapter {} still present after shutdown", gofmt::Quote(tunnelName));
    }
  }
  ownIfindex.store(0);
  status_.store(State::Disconnected);
  return OK();
}

Result<tunnel::Status> Manager::GetStatus(const Context&) {
  return tunnel::StatusText(status_.load());
}

Result<bool> Manager::IsConnected(const Context& ctx) {
  auto s = GetStatus(ctx);
  return s.ok() && *s == tunnel::StatusConnected;
}

}  // namespace tavrio::vless
