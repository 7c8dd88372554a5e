// Work handed to the GTK thread runs there, in its main loop, whichever
// thread hands it over and whether or not the loop runs yet; on the GTK
// thread itself it runs at once.
#include "platform/gtk/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using tavrio::platform::MarkGtkThread;
using tavrio::platform::RunOnGtkThread;

// Runs the default context's loop until `loop` is quit, or 10 s.
void runLoop(GMainLoop* loop) {
  const guint guard = g_timeout_add_seconds(
      10, [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_source_remove(guard);
}

TEST(RunOnGtkThread, WorkFromAnotherThreadWaitsForTheLoopAndRunsOnIt) {
  MarkGtkThread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::atomic<bool> ran{false};
  std::thread::id ranOn;
  // Handed over before the loop runs, when nothing owns the context.
  std::thread other([&] {
    RunOnGtkThread([&] {
      ranOn = std::this_thread::get_id();
      ran = true;
      g_main_loop_quit(loop);
    });
  });
  other.join();
  EXPECT_FALSE(ran) << "the work ran on the thread that handed it over";
  runLoop(loop);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  g_main_loop_unref(loop);
}

TEST(RunOnGtkThread, OnTheGtkThreadRunsAtOnce) {
  MarkGtkThread();
  bool ran = false;
  RunOnGtkThread([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
