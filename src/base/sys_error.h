// Errors from system calls keep their errno as a payload, so callers test
// for EEXIST or ENOENT without parsing text.
#pragma once

#include <cerrno>
#include <string>

#include "base/error.h"

namespace tavrio {

struct Errno {
  int code = 0;
};

// The system's description of an errno value, as strerror gives it, but
// safe to call from any thread (strerror may share one buffer between them).
std::string ErrnoText(int err);

// "what: <description of code>" with the Errno payload.
Error SysError(const std::string& what, int code = errno);

// The errno carried along err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace tavrio
