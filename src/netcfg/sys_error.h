// Errors from system calls and the kernel's netlink answers keep their errno
// as a payload, so callers can test for EEXIST or ENOENT without parsing text.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::netcfg {

struct Errno {
  int code = 0;
};

// "what: strerror(code)" with the Errno payload.
Error SysError(const std::string& what, int code);
// The errno carried along err's chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace tavrio::netcfg
