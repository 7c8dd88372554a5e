// Marshalling work onto the thread that runs GTK's default main context.
#pragma once

#include <functional>

namespace tavrio::platform {

// Makes the calling thread the GTK thread: the one that initialised GTK and
// runs (or will run) its main loop.
void MarkGtkThread();

// Runs `fn` on the GTK thread: at once when called there, else queued for
// its main loop, also when that loop is not running yet. Safe to call from
// any thread.
void RunOnGtkThread(std::function<void()> fn);

}  // namespace tavrio::platform
