#include "shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "platform/gtk/main_thread.h"
#include "core/entry/cli.h"
#include "platform/paths.h"
#include "shell/common/assets.h"
#include "shell/common/dispatch.h"
#include "shell/common/page_headers.h"
#include "shell/gtk/page_protocol.h"
#include "shell/common/single_instance.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

constexpr const char* scheme = "tavrio";
constexpr const char* startURL = "tavrio://app/index.html";


// Everything the window's callbacks share. Lives until Run returns and the
// last worker has finished.
struct window {
  core::ShellOptions opts;
  // The page's methods. A call holds them while it runs, so the window can
  // let go of them once its loop has ended.
  std::shared_ptr<const core::Bindings> bindings;
  GtkWidget* win = nullptr;
  WebKitWebView* view = nullptr;
  bool closed = false;  // on the GTK thread: the loop has ended
  Context ctx = Context::WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable idle;
  int running = 0;  // page calls in flight
};

class gtkHandle : public core::ShellHandle {
 public:
  explicit gtkHandle(std::shared_ptr<window> w) : w_(std::move(w)) {}
  Context Ctx() const override { return w_->ctx; }
  void EmitEvent(const std::string& name, const json& values) override {
    eval(EventScript(name, values));
  }
  Status SetClipboardText(const std::string& text) override {
    platform::RunOnGtkThread([text] {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
      gtk_clipboard_store(cb);
    });
    return OK();
  }
  void Show() override {
    platform::RunOnGtkThread([w = w_] {
      if (!w->closed) gtk_window_present(GTK_WINDOW(w->win));
    });
  }
  void Unminimise() override {
    platform::RunOnGtkThread([w = w_] {
      if (!w->closed) gtk_window_deiconify(GTK_WINDOW(w->win));
    });
  }
  void SetAlwaysOnTop(bool on) override {
    platform::RunOnGtkThread([w = w_, on] {
      if (!w->closed) gtk_window_set_keep_above(GTK_WINDOW(w->win), on);
    });
  }
  void Quit() override {
    w_->ctx.Cancel();
    platform::RunOnGtkThread([] { gtk_main_quit(); });
  }

  void eval(std::string script) {
    platform::RunOnGtkThread([w = w_, script = std::move(script)] {
      if (!w->closed && w->view) {
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

 private:
  std::shared_ptr<window> w_;
};

void serveAsset(WebKitURISchemeRequest* req, gpointer data) {
  auto* w = static_cast<window*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(req);
  std::optional<Asset> a;
  if (w->opts.assets && path) a = LookupAsset(*w->opts.assets, path);
  if (!a) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  // The embedded bytes live for the whole process; the stream only borrows them.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(a->body.data(), static_cast<gssize>(a->body.size()), nullptr);
  WebKitURISchemeResponse* res = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a->body.size()));
  webkit_uri_scheme_response_set_content_type(res, a->contentType.c_str());
  webkit_uri_scheme_response_set_status(res, 200, nullptr);
  // The same policy and headers as the headless bridge's pages; the
  // response takes ownership of the header set.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : PageHeaders()) {
    soup_message_headers_append(headers, std::string(name).c_str(), std::string(value).c_str());
  }
  // With these headers WebKit reads the type from them, not from the
  // response's content type; "nosniff" refuses a script without one.
  soup_message_headers_replace(headers, "Content-Type", a->contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(res, headers);
  webkit_uri_scheme_request_finish_with_response(req, res);
  g_object_unref(res);
  g_object_unref(stream);
}

void openInBrowser(const std::string& url) {
  if (!IsBrowsableURL(url)) return;
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    log::Logf("[ui] cannot open {}: {}", url, err ? err->message : "unknown error");
  }
  if (err) g_error_free(err);
}

void beginDrag(GtkWidget* win) {
  GdkDisplay* d = gtk_widget_get_display(win);
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!ptr) return;
  gint x = 0, y = 0;
  gdk_device_get_position(ptr, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(win), 1, x, y, GDK_CURRENT_TIME);
}

struct callbacks {
  std::shared_ptr<window> w;
  std::shared_ptr<gtkHandle> handle;
};

// The window's close button (the page's, or the window manager's): hides the
// window while a tray can bring it back; with no tray to show the icon,
// ends the program like the tray's quit would.
void closeWindow(window& w) {
  if (w.opts.hideOnClose && (!w.opts.trayShown || w.opts.trayShown())) {
    gtk_widget_hide(w.win);
    return;
  }
  gtk_main_quit();  // Run cancels the context and runs the shut-down hook
}

void onPageMessage(WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer data) {
  auto* cb = static_cast<callbacks*>(data);
  JSCValue* v = webkit_javascript_result_get_js_value(r);
  if (!jsc_value_is_string(v)) return;
  gchar* text = jsc_value_to_string(v);
  pageMessage msg = ParsePageMessage(text ? text : "");
  g_free(text);

  if (auto* call = std::get_if<pageCall>(&msg)) {
    {
      std::lock_guard lk(cb->w->mu);
      ++cb->w->running;
    }
    std::thread([w = cb->w, bindings = cb->w->bindings, handle = cb->handle, call = std::move(*call)] {
      auto result = Dispatch(*bindings, call.method, call.args);
      handle->eval(result ? ResolveScript(call.id, *result) : RejectScript(call.id, result.error().Text()));
      std::lock_guard lk(w->mu);
      if (--w->running == 0) w->idle.notify_all();
    }).detach();
    return;
  }
  if (auto* op = std::get_if<pageWindowOp>(&msg)) {
    GtkWindow* win = GTK_WINDOW(cb->w->win);
    if (op->op == "minimise") gtk_window_iconify(win);
    else if (op->op == "hide") closeWindow(*cb->w);
    else if (op->op == "drag") beginDrag(cb->w->win);
    else if (op->op == "openURL") openInBrowser(op->arg);
  }
}

// Only the embedded UI is shown in the window; links that open a new
// window go to the system browser.
gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    openInBrowser(target);
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  if (target.rfind(std::string(scheme) + "://app/", 0) == 0 || target == "about:blank") return FALSE;
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Pinch zoom is off: pinch gestures are swallowed and the zoom stays at 1.
gboolean onViewEvent(GtkWidget*, GdkEvent* e, gpointer) { return e->type == GDK_TOUCHPAD_PINCH; }
void onZoomChanged(WebKitWebView* view, GParamSpec*, gpointer) {
  if (webkit_web_view_get_zoom_level(view) != 1.0) webkit_web_view_set_zoom_level(view, 1.0);
}

gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  closeWindow(*static_cast<window*>(data));
  return TRUE;
}

std::string currentDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? "" : p.string();
}

}  // namespace

Status GtkShell::Run(core::ShellOptions options) {
  auto w = std::make_shared<window>();
  w->opts = std::move(options);
  w->bindings = std::make_shared<const core::Bindings>(std::move(w->opts.bindings));
  std::shared_ptr<gtkHandle> handle = std::make_shared<gtkHandle>(w);

  std::unique_ptr<SingleInstance> instance;
  if (!w->opts.singleInstanceID.empty()) {
    auto onSecond = [w](const std::vector<std::string>& args, const std::string& cwd) {
      platform::RunOnGtkThread([w, args, cwd] {
        if (!w->closed && w->opts.onSecondInstance) w->opts.onSecondInstance(args, cwd);
      });
    };
    auto dir = platform::PrivateRuntimeDir();
    if (!dir) return Error::Wrap("single instance", dir.error());
    auto si = SingleInstance::Acquire(*dir, w->opts.singleInstanceID, core::ProcessArgs(), currentDir(), onSecond);
    if (!si) return Error::Wrap("single instance", si.error());
    if ((*si)->role() == SingleInstance::Role::HandedOver) return OK();
    instance = std::move(*si);
  }

  if (!gtk_init_check(&argc_, &argv_)) return Error("cannot open display");
  platform::MarkGtkThread();

  WebKitWebContext* wctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(wctx, scheme, serveAsset, w.get(), nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sec, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* boot = webkit_user_script_new(bootstrapScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, boot);
  webkit_user_script_unref(boot);
  auto* cbs = new callbacks{w, handle};
  const gulong pageMessages = g_signal_connect_data(
      ucm, "script-message-received::tavrio", G_CALLBACK(onPageMessage), cbs,
      [](gpointer p, GClosure*) { delete static_cast<callbacks*>(p); }, GConnectFlags(0));
  webkit_user_content_manager_register_script_message_handler(ucm, "tavrio");

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm,
                                         nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page is small and static; drawing it without the GPU makes it show
  // on every display, including virtual ones without GL.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(w->view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                          WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  if (w->opts.disablePinchZoom) {
    g_signal_connect(w->view, "event", G_CALLBACK(onViewEvent), nullptr);
    g_signal_connect(w->view, "notify::zoom-level", G_CALLBACK(onZoomChanged), nullptr);
  }

  w->win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w->win);
  gtk_window_set_title(win, w->opts.title.c_str());
  gtk_window_set_default_size(win, w->opts.width, w->opts.height);
  gtk_widget_set_size_request(w->win, w->opts.width, w->opts.height);
  gtk_window_set_resizable(win, w->opts.resizable);
  gtk_window_set_decorated(win, !w->opts.frameless);
  gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  g_signal_connect(w->win, "delete-event", G_CALLBACK(onDelete), w.get());
  webkit_web_view_load_uri(w->view, startURL);
  gtk_widget_show_all(w->win);

  // SIGTERM and SIGINT end the application like the tray's quit, so the
  // shut-down hook runs and the single-instance socket and lock go away.
  auto onQuitSignal = +[](gpointer data) -> gboolean {
    static_cast<gtkHandle*>(data)->Quit();
    return G_SOURCE_CONTINUE;
  };
  const guint termSource = g_unix_signal_add(SIGTERM, onQuitSignal, handle.get());
  const guint intSource = g_unix_signal_add(SIGINT, onQuitSignal, handle.get());

  std::thread startup;
  if (w->opts.onStartup) startup = std::thread([hook = w->opts.onStartup, handle] { hook(handle); });

  gtk_main();
  g_source_remove(termSource);
  g_source_remove(intSource);

  w->ctx.Cancel();
  if (w->opts.onShutdown) w->opts.onShutdown();
  w->closed = true;
  if (startup.joinable()) startup.join();
  {
    // Calls still running finish within their own deadlines; their results
    // have nowhere to go.
    std::unique_lock lk(w->mu);
    w->idle.wait_for(lk, std::chrono::seconds(5), [&] { return w->running == 0; });
  }
  instance.reset();
  gtk_widget_destroy(w->win);
  // WebKit may keep the content manager past its last unref here: the
  // handler (and the window it holds) goes now.
  g_signal_handler_disconnect(ucm, pageMessages);
  g_object_unref(ucm);
  g_object_unref(wctx);
  // The hooks and the page's methods hold the application, which holds this
  // window's handle. Letting go of them here lets the application end, and
  // take its tunnels down, once its owner lets go.
  w->opts = {};
  w->bindings.reset();
  return OK();
}

}  // namespace tavrio::shell
