// Marshalling work onto the thread that runs GTK's default main context.
#pragma once

#include <functional>

namespace tavrio::platform {

// Runs `fn` on the GTK thread: at once when called there, else queued for
// its main loop. Safe to call from any thread.
void RunOnGtkThread(std::function<void()> fn);

}  // namespace tavrio::platform
