// TUN links left behind by earlier tunnel runs: a TUN interface whose name
// starts with the tunnel name (a run that died with a persistent device, or
// a device still held by a stuck process).
// Nothing here keeps state or takes locks; every call may block its caller
// up to its time-out.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "netcfg/network_configurator.h"

namespace tavrio::tun {

// Deletes every TUN interface whose name starts with `name` (so "awg-tunnel"
// also removes "awg-tunnel2" and "awg-tunnel-old"); other kinds of interface
// are never touched. Every failure is ignored; an empty name does nothing.
void CleanupStaleLinks(const Context& ctx, const std::string& name);
void CleanupStaleLinks(const Context& ctx, const std::string& name, netcfg::NetworkConfigurator& cfg);

// Waits until no interface whose name starts with `name` is left, the
// time-out passes or ctx ends; probes every 500 ms. An unreadable interface
// list counts as still present. An empty name returns at once.
void WaitForStaleLinksGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout);
void WaitForStaleLinksGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                           netcfg::NetworkConfigurator& cfg);

// True once no interface is named exactly `name` (probing every 100 ms);
// false when the time-out passes or ctx ends first. An empty name gives true.
bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout);
bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                          netcfg::NetworkConfigurator& cfg);

}  // namespace tavrio::tun
