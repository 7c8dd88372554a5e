// The real tavrio window under a private Xvfb display: a frameless,
// fixed 460x720 window titled "tavrio"; while a tray shows the program's
// icon, closing it only hides it, a second launch hands over, exits 0 and
// shows the first window again; with no tray, closing ends the program;
// SIGTERM quits cleanly. And the shell itself, run in this process, keeps
// nothing of the application once it returns.
// GoogleTest and the shell come before Xlib, whose macros (None, Bool,
// Status) would otherwise clash with them.
#include <gtest/gtest.h>

#include "shell/gtk/gtk_shell.h"

#include <gio/gio.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/private_home.h"
#include "support/spawn.h"
#include "support/wait_until.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using tavrio::testing::WaitUntil;

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int dupTo3 = -1) {
  if (dupTo3 < 0) return tavrio::testing::SpawnWith(argv, env);
  return tavrio::testing::SpawnWith(argv, env, {{dupTo3, 3}});
}

// Exit status, or -1 when still running after `limit`.
int waitExit(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  bool done = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!done) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (waitExit(pid, 3s) < 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  pid = -1;
}

std::string windowName(Display* d, Window w) {
  char* name = nullptr;
  std::string s;
  if (XFetchName(d, w, &name) && name) s = name;
  if (name) XFree(name);
  return s;
}

// The top-level windows called `title` that are 460 pixels or more wide.
std::vector<Window> findWindows(Display* d, const std::string& title) {
  std::vector<Window> out;
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return out;
  for (unsigned i = 0; i < n; ++i) {
    XWindowAttributes at;
    if (windowName(d, kids[i]) == title && XGetWindowAttributes(d, kids[i], &at) && at.width > 100) {
      out.push_back(kids[i]);
    }
  }
  if (kids) XFree(kids);
  return out;
}

bool viewable(Display* d, Window w) {
  XWindowAttributes at;
  XSync(d, False);
  return XGetWindowAttributes(d, w, &at) && at.map_state == IsViewable;
}

// A session bus of its own (dbus-daemon on a socket in `dir`) with a
// StatusNotifierItem watcher on it that has a host registered: a tray that
// shows indicators' icons. Counts the items that register with it.
class FakeTray {
 public:
  explicit FakeTray(const fs::path& dir) : address_("unix:path=" + (dir / "bus").string()) {
    // No service directories: nothing is started on demand (the
    // accessibility bus, for one), so nothing outlives the daemon.
    const fs::path conf = dir / "bus.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return;
    const std::string text = "<busconfig><type>session</type><listen>" + address_ +
                             "</listen><auth>EXTERNAL</auth><policy context='default'>"
                             "<allow send_destination='*' eavesdrop='true'/><allow eavesdrop='true'/><allow own='*'/>"
                             "</policy></busconfig>";
    fputs(text.c_str(), f);
    fclose(f);
    daemon_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + conf.string(), "--nofork", "--nopidfile"},
                    {"PATH=/usr/bin:/bin"});
    if (daemon_ <= 0 || !WaitUntil([&] { return fs::exists(dir / "bus"); }, 10s)) return;
    thread_ = std::thread([this] { run(); });
    WaitUntil([&] { return owned_.load(); }, 10s);
  }
  ~FakeTray() {
    if (thread_.joinable()) {
      WaitUntil([&] { return loop_.load() != nullptr || failed_.load(); }, 10s);
      if (GMainLoop* l = loop_.load()) g_main_loop_quit(l);
      thread_.join();
    }
    stop(daemon_);
  }
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

  bool Ready() const { return owned_; }
  int Items() const { return items_; }
  const std::string& Address() const { return address_; }

 private:
  static constexpr const char* kInterface =
      "<node><interface name='org.kde.StatusNotifierWatcher'>"
      "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
      "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
      "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
      "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
      "<property name='ProtocolVersion' type='i' access='read'/>"
      "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
      "<signal name='StatusNotifierHostRegistered'/>"
      "</interface></node>";

  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* inv, gpointer self) {
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) ++static_cast<FakeTray*>(self)->items_;
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
  static GVariant* onGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                         gpointer) {
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  void run() {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    GError* err = nullptr;
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    GDBusNodeInfo* node = conn ? g_dbus_node_info_new_for_xml(kInterface, &err) : nullptr;
    static const GDBusInterfaceVTable vtable = {onCall, onGet, nullptr, {}};
    if (node && g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this,
                                                  nullptr, &err) > 0) {
      g_bus_own_name_on_connection(
          conn, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
          +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<FakeTray*>(self)->owned_ = true; }, nullptr,
          this, nullptr);
      GMainLoop* loop = g_main_loop_new(ctx, FALSE);
      loop_ = loop;
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
    } else {
      failed_ = true;
    }
    g_clear_error(&err);
    if (node) g_dbus_node_info_unref(node);
    if (conn) g_object_unref(conn);
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
  }

  std::string address_;
  pid_t daemon_ = -1;
  std::thread thread_;
  std::atomic<GMainLoop*> loop_{nullptr};
  std::atomic<bool> owned_{false}, failed_{false};
  std::atomic<int> items_{0};
};

class GtkWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    char tmpl[] = "/tmp/tavrio-gtk-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"run", "home", "data", "config", "state", "cache"}) {
      fs::create_directories(dir_ / sub);
      fs::permissions(dir_ / sub, fs::perms::owner_all);
    }
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    xvfb_ = spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
                  {}, p[1]);
    close(p[1]);
    ASSERT_GT(xvfb_, 0);
    std::string num;
    char c;
    while (read(p[0], &c, 1) == 1 && c != '\n') num += c;
    close(p[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not report a display";
    display_ = ":" + num;
    dpy_ = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy_, nullptr);
    // A window the program destroyed reads as not viewable instead of
    // ending this process through Xlib's default error handler.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  }

  void TearDown() override {
    stop(app_);
    if (dpy_) XCloseDisplay(dpy_);
    stop(xvfb_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // With an empty `bus` no session bus: the tray stays off. Remote content
  // is pointed at a closed loopback port so no start-up fetch leaves this
  // machine.
  std::vector<std::string> env(const std::string& bus = "") const {
    std::vector<std::string> e = tavrio::testing::PrivateHomeEnv(dir_);
    if (!bus.empty()) e.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
    e.insert(e.end(), {"DISPLAY=" + display_, "TAVRIO_MIRROR_BASES=http://127.0.0.1:9",
                       // The window would install itself from the build folder and restart.
                       "TAVRIO_SELF_INSTALL=0", "PATH=/usr/bin:/bin", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                       "LIBGL_ALWAYS_SOFTWARE=1"});
    // A sanitizer build's product reads the run's sanitizer settings too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) e.push_back(std::string(name) + "=" + v);
    }
    return e;
  }

  // The visible window titled tavrio, or 0 after 30 s.
  Window visibleWindow() const {
    Window w = 0;
    WaitUntil(
        [&] {
          for (Window x : findWindows(dpy_, "tavrio")) {
            if (viewable(dpy_, x)) w = x;
          }
          return w != 0;
        },
        30s);
    return w;
  }

  // Closes the window the way a window manager does.
  void closeWindow(Window w) const {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &ev);
    XFlush(dpy_);
  }

  // Neither the single-instance lock nor its socket is left behind.
  void expectInstanceFilesGone() const {
    EXPECT_FALSE(fs::exists(dir_ / "run" / "tavrio-desktop-single-instance.sock"));
    EXPECT_FALSE(fs::exists(dir_ / "run" / "tavrio-desktop-single-instance.lock"));
  }

  fs::path dir_;
  std::string display_;
  Display* dpy_ = nullptr;
  pid_t xvfb_ = -1;
  pid_t app_ = -1;
};

TEST_F(GtkWindow, WhileATrayShowsTheIconCloseHidesAndSecondLaunchShowsTheWindow) {
  const FakeTray tray(dir_);
  ASSERT_TRUE(tray.Ready()) << "no session bus with a tray watcher";
  app_ = spawn({TAVRIO_BIN}, env(tray.Address()));
  ASSERT_GT(app_, 0);
  const Window w = visibleWindow();
  ASSERT_NE(w, 0u) << "no visible window titled tavrio";

  XWindowAttributes at;
  ASSERT_TRUE(XGetWindowAttributes(dpy_, w, &at));
  EXPECT_EQ(at.width, 460);
  EXPECT_EQ(at.height, 720);

  // Not resizable: the size hints pin the minimum and maximum to 460x720.
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(dpy_, w, &hints, &supplied));
  EXPECT_TRUE((hints.flags & PMinSize) && (hints.flags & PMaxSize));
  EXPECT_EQ(hints.min_width, 460);
  EXPECT_EQ(hints.max_width, 460);
  EXPECT_EQ(hints.min_height, 720);
  EXPECT_EQ(hints.max_height, 720);

  // Frameless: the Motif hints ask for no decorations.
  Atom motif = XInternAtom(dpy_, "_MOTIF_WM_HINTS", True);
  ASSERT_NE(motif, 0ul);
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy_, w, motif, 0, 5, False, AnyPropertyType, &type, &format, &count, &after, &data),
            Success);
  ASSERT_NE(data, nullptr);
  ASSERT_GE(count, 3u);
  auto* mw = reinterpret_cast<unsigned long*>(data);
  EXPECT_TRUE(mw[0] & 2) << "decorations flag";
  EXPECT_EQ(mw[2], 0u) << "no decorations";
  XFree(data);

  ASSERT_TRUE(WaitUntil([&] { return tray.Items() > 0; }, 30s)) << "the tray icon did not register";
  closeWindow(w);
  EXPECT_TRUE(WaitUntil([&] { return !viewable(dpy_, w); }, 10s)) << "closing did not hide the window";
  // Had closing ended the process, the second launch below would become
  // the primary and open a window of its own; that check decides it.
  ASSERT_EQ(waitExit(app_, 1s), -1) << "closing the window ended the process";

  // A second launch hands over to the first, ends with status 0, and the
  // first window is shown again.
  pid_t second = spawn({TAVRIO_BIN}, env(tray.Address()));
  ASSERT_GT(second, 0);
  const int rc = waitExit(second, 30s);
  if (rc < 0) stop(second);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(WaitUntil([&] { return viewable(dpy_, w); }, 10s)) << "the first window was not shown again";
  EXPECT_EQ(waitExit(app_, 0ms), -1) << "the first instance ended";
  EXPECT_EQ(findWindows(dpy_, "tavrio").size(), 1u) << "the second launch opened a window of its own";

  // SIGTERM quits like the tray's quit: status 0, and neither the
  // single-instance lock nor its socket is left behind.
  ASSERT_TRUE(fs::exists(dir_ / "run" / "tavrio-desktop-single-instance.sock"));
  kill(app_, SIGTERM);
  const int termRC = waitExit(app_, 30s);
  if (termRC >= 0) app_ = -1;
  EXPECT_EQ(termRC, 0);
  expectInstanceFilesGone();
}

// With no tray to bring a hidden window back or to quit from, closing the
// window ends the program as the tray's quit would.
TEST_F(GtkWindow, WithNoTrayCloseEndsTheProgram) {
  app_ = spawn({TAVRIO_BIN}, env());
  ASSERT_GT(app_, 0);
  const Window w = visibleWindow();
  ASSERT_NE(w, 0u) << "no visible window titled tavrio";
  closeWindow(w);
  const int rc = waitExit(app_, 30s);
  if (rc >= 0) app_ = -1;
  EXPECT_EQ(rc, 0) << "closing the window did not end the program";
  expectInstanceFilesGone();
}

// The application holds the shell's handle, and the shell's hooks and the
// page's methods hold the application. Once Run returns the shell lets go
// of its side, so the application ends when its owner lets go of it (and
// takes its tunnels down on the way), as it does in headless mode.
TEST_F(GtkWindow, RunLetsGoOfTheApplicationWhenItReturns) {
  // This process takes the environment the product gets in the test above.
  for (const std::string& kv : env()) {
    const size_t eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }

  struct App {
    std::shared_ptr<tavrio::core::ShellHandle> shell;
  };
  auto app = std::make_shared<App>();
  const std::weak_ptr<App> watch = app;
  tavrio::core::ShellOptions o;
  o.title = "tavrio-in-process";
  o.bindings["Ping"] = [app](const nlohmann::json&) -> tavrio::Result<nlohmann::json> { return nlohmann::json("pong"); };
  o.onSecondInstance = [app](const std::vector<std::string>&, const std::string&) {};
  o.onStartup = [app](std::shared_ptr<tavrio::core::ShellHandle> h) {
    app->shell = h;
    h->Quit();
  };
  o.onShutdown = [app] {};
  tavrio::shell::GtkShell shell(0, nullptr);
  auto st = shell.Run(std::move(o));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_NE(app->shell, nullptr) << "the start-up hook did not run";
  app.reset();
  EXPECT_TRUE(watch.expired()) << "the shell still holds the application";
}

}  // namespace
