// The tunnel adapter's driver and leftovers of earlier tunnel runs.
//
// On Linux the "driver" is the TUN character device, and a leftover adapter
// is a TUN interface whose name starts with the tunnel name (a run that died
// with a persistent device, or a device still held by a stuck process).
// Nothing here keeps state or takes locks; every call may block its caller
// up to its time-out.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "netcfg/network_configurator.h"

namespace tavrio::wintun {

inline constexpr const char* kTunDevicePath = "/dev/net/tun";

// Makes sure the TUN device node exists (character device 10:200), creating
// it (and its folder) when missing — which needs privileges. Returns its path.
[[nodiscard]] Result<std::string> EnsureExtracted();
[[nodiscard]] Result<std::string> EnsureDeviceNode(const std::string& path);

// Deletes every TUN interface whose name starts with `name` (so "awg-tunnel"
// also removes "awg-tunnel2" and "awg-tunnel-old"); other kinds of interface
// are never touched. Every failure is ignored; an empty name does nothing.
void CleanupStaleAdapters(const Context& ctx, const std::string& name);
void CleanupStaleAdapters(const Context& ctx, const std::string& name, netcfg::NetworkConfigurator& cfg);

// Waits until no interface whose name starts with `name` is left, the
// time-out passes or ctx ends; probes every 500 ms. An unreadable interface
// list counts as still present. An empty name returns at once.
void WaitForAdapterRemoval(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout);
void WaitForAdapterRemoval(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                           netcfg::NetworkConfigurator& cfg);

// True once no interface is named exactly `name` (probing every 100 ms);
// false when the time-out passes or ctx ends first. An empty name gives true.
bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout);
bool WaitForInterfaceGone(const Context& ctx, const std::string& name, std::chrono::milliseconds timeout,
                          netcfg::NetworkConfigurator& cfg);

}  // namespace tavrio::wintun
