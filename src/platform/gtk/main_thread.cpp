#include "platform/gtk/main_thread.h"

#include <glib.h>

#include <atomic>
#include <thread>

namespace tavrio::platform {
namespace {

std::atomic<std::thread::id> gtkThread{};

}  // namespace

void MarkGtkThread() { gtkThread = std::this_thread::get_id(); }

void RunOnGtkThread(std::function<void()> fn) {
  if (std::this_thread::get_id() == gtkThread.load()) {
    fn();
    return;
  }
  // Always through a source on the default context: g_main_context_invoke
  // would run the work right here, on this thread, whenever no loop owns the
  // context (before the GTK thread's loop starts, or after it ends).
  auto* heap = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace tavrio::platform
