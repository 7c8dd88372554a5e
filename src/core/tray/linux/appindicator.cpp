/*
 * Shows a tray icon with a menu by queuing each change as a task for the GTK thread. Run has to
 * come first, since the other tasks do nothing to an indicator that does not exist, and SetMenu
 * has to precede SetActivate, which needs the show item. Each task holds a shared reference to the
 * state, so it can still run after the AppIndicator object is destroyed. The mutex guards that
 * state, and once Quit sets the quit flag, tasks still waiting make no further change to the icon.
 */
#include "core/tray/linux/appindicator.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "platform/paths.h"
#include "platform/gtk/main_thread.h"

namespace tavrio::tray {

struct AppIndicator::state {
  std::string id;
  std::mutex mu;  // guards everything below that other threads read
  ::AppIndicator* ind = nullptr;
  GtkWidget* menu = nullptr;
  GtkWidget* showItem = nullptr;
  // The menu items' handlers keep raw pointers to onShow and onQuit, so these must stay at one
  // address while the menu lives.
  std::function<void()> onShow, onQuit, onActivate;
  std::string iconDir;                      // private folder for decoded icons
  std::map<std::string, std::string> pngs;  // ICO bytes -> PNG path
  bool quit = false;
};

namespace {

using statePtr = std::shared_ptr<AppIndicator::state>;


// The PNG file for ICO bytes, decoded once; empty when they do not decode.
std::string pngFor(AppIndicator::state& s, const std::string& ico) {
  // The key is the full ICO content, so switching back to an earlier icon reuses its file.
  if (auto it = s.pngs.find(ico); it != s.pngs.end()) return it->second;
  if (s.iconDir.empty()) {
    std::string tmpl = platform::RuntimeDir() + "/" + s.id + "-tray-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder for its owner only, so tmpl holds
    // the real path afterwards.
    if (!mkdtemp(tmpl.data())) return "";
    s.iconDir = tmpl;
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  if (!loader) return "";
  GError* err = nullptr;
  // Closing the loader ends the decoding and can itself fail, so the image counts as good only
  // when both calls succeed.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(ico.data()), ico.size(), &err) &&
            gdk_pixbuf_loader_close(loader, &err);
  if (err) g_error_free(err);
  std::string path;
  if (ok) {
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // Numbered by cached images: icon0.png, then icon1.png. A failed save is not cached, so its
      // number is used again.
      path = s.iconDir + "/icon" + std::to_string(s.pngs.size()) + ".png";
      if (!gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr)) path.clear();
    }
  }
  // The loader owns the pixbuf, so it is released only after the image has been saved.
  g_object_unref(loader);
  if (!path.empty()) s.pngs[ico] = path;
  return path;
}

// Whether the session bus has a StatusNotifierItem watcher with a host
// registered: a tray that shows indicators' icons.
bool statusNotifierHostPresent() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  // Also resets err to null, which the next call needs before it can report through it.
  g_clear_error(&err);
  if (!bus) return false;
  // The indicator registers with the watcher whenever one runs; the watcher
  // says whether a host (the tray that draws the icons) has registered with it.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &err);
  g_clear_error(&err);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // The type is checked first because g_variant_get_boolean requires a boolean variant.
  const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// Runs without the state's mutex, so a menu callback may call Quit or Shown, which lock it. An
// empty function is skipped, as calling it would throw.
void callItem(GtkMenuItem*, gpointer p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  if (*fn) (*fn)();
}

}  // namespace

AppIndicator::AppIndicator(std::string id) : s_(std::make_shared<state>()) { s_->id = std::move(id); }

AppIndicator::~AppIndicator() { Quit(); }

void AppIndicator::Run(std::function<void()> onReady) {
  platform::RunOnGtkThread([s = s_, onReady = std::move(onReady)] {
    {
      std::lock_guard lk(s->mu);
      // When Quit came first, no icon is created and onReady is not called.
      if (s->quit) return;
      s->ind = app_indicator_new(s->id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
      app_indicator_set_status(s->ind, APP_INDICATOR_STATUS_ACTIVE);
      app_indicator_set_title(s->ind, s->id.c_str());
    }
    // Called after the lock is released: the mutex is not recursive, and onReady may call methods
    // that lock it.
    onReady();
  });
}

void AppIndicator::SetIcon(std::string_view ico) {
  // Copies the bytes, since the task may run after the caller's buffer is gone.
  platform::RunOnGtkThread([s = s_, ico = std::string(ico)] {
    std::lock_guard lk(s->mu);
    if (!s->ind || s->quit) return;
    std::string png = pngFor(*s, ico);
    // Bytes that don't decode leave the present icon in place.
    if (!png.empty()) app_indicator_set_icon_full(s->ind, png.c_str(), s->id.c_str());
  });
}

void AppIndicator::SetTooltip(const std::string& text) {
  // StatusNotifierItem hosts show the title as the icon's tooltip.
  platform::RunOnGtkThread([s = s_, text] {
    std::lock_guard lk(s->mu);
    if (s->ind && !s->quit) app_indicator_set_title(s->ind, text.c_str());
  });
}

void AppIndicator::SetMenu(const std::string& showLabel, std::function<void()> onShow, const std::string& quitLabel,
                           std::function<void()> onQuit) {
  platform::RunOnGtkThread([s = s_, showLabel, quitLabel, onShow = std::move(onShow), onQuit = std::move(onQuit)]() mutable {
    std::lock_guard lk(s->mu);
    if (!s->ind || s->quit) return;
    s->onShow = std::move(onShow);
    s->onQuit = std::move(onQuit);
    s->menu = gtk_menu_new();
    s->showItem = gtk_menu_item_new_with_label(showLabel.c_str());
    GtkWidget* quit = gtk_menu_item_new_with_label(quitLabel.c_str());
    g_signal_connect(s->showItem, "activate", G_CALLBACK(callItem), &s->onShow);
    g_signal_connect(quit, "activate", G_CALLBACK(callItem), &s->onQuit);
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), s->showItem);
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(s->menu), quit);
    gtk_widget_show_all(s->menu);
    app_indicator_set_menu(s->ind, GTK_MENU(s->menu));
  });
}

void AppIndicator::SetActivate(std::function<void()> onActivate) {
  platform::RunOnGtkThread([s = s_, onActivate = std::move(onActivate)]() mutable {
    std::lock_guard lk(s->mu);
    s->onActivate = std::move(onActivate);
    // A middle click activates the show item and so runs onShow; before SetMenu there is no item
    // to point at.
    if (s->ind && s->showItem && !s->quit) app_indicator_set_secondary_activate_target(s->ind, s->showItem);
  });
}

bool AppIndicator::Shown() const {
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ind || s_->quit) return false;
  }
  // Asked outside the lock, as the bus may take up to a second to answer and would hold up the GTK
  // tasks meanwhile.
  return statusNotifierHostPresent();
}

void AppIndicator::Quit() {
  {
    std::lock_guard lk(s_->mu);
    if (s_->quit) return;
    // Set at once on the calling thread, so a second Quit, such as the destructor's, returns early
    // and queued tasks see it.
    s_->quit = true;
  }
  platform::RunOnGtkThread([s = s_] {
    std::lock_guard lk(s->mu);
    if (s->ind) {
      app_indicator_set_status(s->ind, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(s->ind);
      s->ind = nullptr;
    }
    if (!s->iconDir.empty()) {
      std::error_code ec;
      // The error_code form reports failure without throwing, so a leftover folder cannot break
      // the shutdown.
      std::filesystem::remove_all(s->iconDir, ec);
    }
  });
}

}  // namespace tavrio::tray
