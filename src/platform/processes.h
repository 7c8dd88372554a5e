// Finding, starting and ending the user's processes by executable.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrio::platform {

// Process ids of this user's live processes (same effective user id) whose
// executable file is named `imageName` (the file name only; an executable
// that was replaced or deleted while running still counts). Zombies and
// processes whose executable cannot be read (other users') are left out.
std::vector<pid_t> ProcessesOfImage(const std::string& imageName);

// Ends every process ProcessesOfImage finds except the calling one: SIGTERM
// first so a copy can take its tunnel down and remove its lock, then SIGKILL
// for those still there after `grace`. Returns once all are gone or were
// sent SIGKILL.
void EndProcessesOfImage(const std::string& imageName, std::chrono::milliseconds grace);

// Starts `path` with `args` in `workDir` (unchanged when empty) in a session
// of its own, with standard input and output on /dev/null, and does not wait
// for it: it is not a child of the caller, so it outlives it and is never
// left as a zombie. Fails when the program cannot be executed.
[[nodiscard]] Status SpawnDetached(const std::string& path, const std::vector<std::string>& args,
                                   const std::string& workDir = "");

}  // namespace tavrio::platform
