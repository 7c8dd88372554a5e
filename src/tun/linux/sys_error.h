// Error values from errno, for the Linux TUN code.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrio::tun::linux_impl {

// The system error number, carried by every error SysError makes.
struct Errno {
  int value;
};

inline Error SysError(const std::string& what, int err = errno) {
  return Error::Wrap(what, Error::WithPayload(std::strerror(err), Errno{err}));
}

// The error number along err's chain; 0 when there is none.
inline int ErrnoOf(const Error& err) {
  const auto* e = err.Find<Errno>();
  return e ? e->value : 0;
}

}  // namespace tavrio::tun::linux_impl
