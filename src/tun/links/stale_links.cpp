/*
 * Deletes tun links left under a name prefix and polls until links are gone. Each operation has a
 * form that takes a configurator and one that obtains the system's. The cleanup and the prefix
 * wait return nothing, so a caller that must know the outcome needs WaitForInterfaceGone.
 */
#include <thread>

#include "netcfg/linux/netlink_configurator.h"
#include "base/sys_error.h"
#include "tun/links/stale_links.h"

namespace tavrio::tun {
namespace {

bool hasPrefix(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Sleeps `d` or until ctx ends; false when ctx ended.
bool pause(const Context& ctx, std::chrono::milliseconds d) { return !ctx.WaitFor(d); }

template <typename F>
void withSystem(F f) {
  // Without a configurator the work is skipped and the caller is not told.
  auto cfg = netcfg::SystemConfigurator();
  if (cfg) f(**cfg);
}

}  // namespace

void CleanupStaleLinks(const Context& ctx, const std::string& name, netcfg::NetworkConfigurator& cfg) {
  if (name.empty() || ctx.Done()) return;
  auto links = cfg.Links();
  if (!links) return;
  for (const auto& l : *links) {
    // The name is a prefix: "tun" matches both "tun0" and "tun10". A failed deletion is ignored so
    // that the remaining links are still tried.
    if (l.kind == "tun" && hasPrefix(l.name, name)) (void)cfg.DeleteLink(l.index);
  }
}

void CleanupStaleLinks(const Context& ctx, const std::string& name) {
  if (name.empty()) return;
  withSystem([&](netcfg::NetworkConfigurator& cfg) { CleanupStaleLinks(ctx, name, cfg); });
}

void WaitForStaleLinksGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                           netcfg::NetworkConfigurator& cfg) {
  if (name.empty()) return;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto present = [&] {
    auto links = cfg.Links();
    // A failed listing counts as present, so the wait goes on instead of ending too early.
    if (!links) return true;
    for (const auto& l : *links) {
      if (hasPrefix(l.name, name)) return true;
    }
    return false;
  };
  // The deadline is only tested between pauses: a timeout of 600 ms checks at about 0 and 500 ms
  // and returns near 1000.
  while (std::chrono::steady_clock::now() < deadline && present()) {
    if (!pause(ctx, std::chrono::milliseconds(500))) return;
  }
}

void WaitForStaleLinksGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout) {
  if (name.empty()) return;
  withSystem([&](netcfg::NetworkConfigurator& cfg) { WaitForStaleLinksGone(ctx, name, timeout, cfg); });
}

bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                          netcfg::NetworkConfigurator& cfg) {
  if (name.empty()) return true;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto l = cfg.LinkByName(name);
    // Only ENODEV proves the interface is gone; after another error the lookup is tried again.
    if (!l.ok() && ErrnoOf(l.error()) == ENODEV) return true;
    // Tested after the lookup, so even a zero timeout gets one look.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (!pause(ctx, std::chrono::milliseconds(100))) return false;
  }
}

bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout) {
  if (name.empty()) return true;
  bool gone = false;
  auto cfg = netcfg::SystemConfigurator();
  // False here means that the absence could not be confirmed, as it does after a timeout or a
  // cancelled context.
  if (!cfg) return false;
  gone = WaitForInterfaceGone(ctx, name, timeout, **cfg);
  return gone;
}

}  // namespace tavrio::tun
