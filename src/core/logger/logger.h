// The program's log files: a new "logs-YYYYMMDD-HHMMSS.txt" per start in the
// "logs" folder beside the executable, the five newest older files kept.
// The folder is 0700 and the files 0600: lines carry account details.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::logger {

// Sets up the log file once per process and makes it (and standard output)
// the process-wide logger's output, with the "[app] " prefix. Every call
// returns the outcome of the first. On failure the logger keeps writing to
// standard error.
Status Init();

// What Init does, for a given log directory. Exposed for tests.
Status initIn(const std::string& dir);

// Keeps the `keep` newest "logs-*.txt" files of dir (by modification time)
// and deletes the rest. Folders and other names are never touched.
Status rotate(const std::string& dir, size_t keep);

}  // namespace tavrio::logger
