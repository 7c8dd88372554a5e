// Running a helper program without a shell: argv as given, standard input
// from /dev/null, standard output and error joined into one pipe whose lines
// are handed to `onLine` (lines are cut at 65536 bytes).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrio::netcfg {

struct ProcessOptions {
  std::vector<std::string> extraEnv;  // "NAME=value" added to the process environment
  std::function<void(std::string_view line)> onLine;
};

// The exit status (0 to 255), or an error when the program could not be
// started or was killed by a signal.
[[nodiscard]] Result<int> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// The full path of an executable found in $PATH (or the name itself when it
// contains a slash and is executable), or empty.
std::string FindExecutable(const std::string& name);

}  // namespace tavrio::netcfg
