// The process-wide ring log. The first tunnel start in a process calls
// InitGlobalLogger("TUN"); from then on the process log (base/log.h) writes
// into the ring without date prefix (each entry carries its own time) and,
// with the date, still to the output it had before (the log file), and
// the C++ run time's error streams (std::cerr, std::clog) go through
// GlobalWrite. Later calls do nothing and succeed.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ringlogger/ringlogger.h"

namespace tavrio::ringlogger {

[[nodiscard]] Status InitGlobalLogger(const std::string& tag);

// The data folder that holds "log.bin", created when missing (0700):
// /var/lib/amneziawg when running as root, else $XDG_STATE_HOME/amneziawg.
// It must be a real folder (not a symbolic link, not a file) at exactly that
// path; its mode is then set to 0700. Remembered for the life of the process.
[[nodiscard]] Result<std::string> RootDirectory();

// The global ring log, or nullptr before InitGlobalLogger succeeded.
std::shared_ptr<Ringlogger> Global();

// The run-time output hook: bytes gather in a 503-byte buffer; a piece with a
// line feed, or a full buffer with more bytes waiting, is written as one
// entry. Always reports all bytes taken; does nothing without a global ring.
size_t GlobalWrite(std::string_view bytes);

// For tests: use `dir` instead of the default data folder (before the first
// RootDirectory call), and forget the global ring log again (restoring the
// process log and the error streams).
void SetRootDirectoryForTesting(const std::string& dir);
void ResetGlobalForTesting();

}  // namespace tavrio::ringlogger
