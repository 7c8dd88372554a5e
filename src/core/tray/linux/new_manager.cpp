/*
 * Picks the tray manager for this desktop: the indicator talks over the session bus, so without
 * one a NoopManager is returned.
 */
#include "core/tray/new_manager.h"

#include <gio/gio.h>

#include <cstdlib>

#include "core/tray/linux/appindicator.h"
#include "core/tray/noop_manager.h"
#include "core/tray/tray_manager.h"

namespace tavrio::tray {

bool SessionBusAvailable() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // An unset or empty address counts as no bus, and no connection is tried.
  if (!addr || !*addr) return false;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (err) g_error_free(err);
  if (!bus) return false;
  // Drops only this function's reference; GLib shares the session connection among its users.
  g_object_unref(bus);
  return true;
}

std::unique_ptr<Manager> NewManager(const std::string& id) {
  if (!SessionBusAvailable()) return std::make_unique<NoopManager>();
  return std::make_unique<TrayManager>(std::make_unique<AppIndicator>(id));
}

}  // namespace tavrio::tray
