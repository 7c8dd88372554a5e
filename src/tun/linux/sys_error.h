// Error values from errno, for the Linux TUN code.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

#include "base/error.h"

namespace tavrio::tun::linux_impl {

inline Error SysError(const std::string& what, int err = errno) {
  return Error::Wrap(what, Error(std::strerror(err)));
}

}  // namespace tavrio::tun::linux_impl
