// Running a helper program without a shell: argv as given, standard input
// from /dev/null, standard output and error joined into one pipe whose lines
// are handed to `onLine` (lines are cut at 65536 bytes).
//
// The program runs as the leader of a process group of its own, with the
// default signal dispositions and an empty signal mask, and under a
// deadline: when it has not ended by then, its whole group is killed
// (SIGKILL) and the call fails. Programs it leaves running in the
// background after it ended in time are not waited for (and their standard
// output and error, the closed pipe, are gone).
//
// Callers must not hold locks that other threads need while this runs.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrio::netcfg {

struct ProcessOptions {
  std::vector<std::string> extraEnv;  // "NAME=value" added to the process environment
  std::function<void(std::string_view line)> onLine;
  std::chrono::milliseconds timeout{10000};  // the deadline, counted from the start
};

// Carried by the error of a program killed at its deadline.
struct ProcessTimedOut {
  std::chrono::milliseconds timeout;
};

// The exit status (0 to 255), or an error when the program could not be
// started, was killed by a signal, or was killed at its deadline
// ("<program> did not finish within <duration> and was killed", with a
// ProcessTimedOut payload).
[[nodiscard]] Result<int> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The full path of an executable found in $PATH (or the name itself when it
// contains a slash and is executable), or empty.
std::string FindExecutable(const std::string& name);

}  // namespace tavrio::netcfg
