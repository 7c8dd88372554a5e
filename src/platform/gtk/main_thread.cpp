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
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

}  // namespace tavrio::platform
