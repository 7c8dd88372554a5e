/*
 * Wraps an errno as text plus an Errno payload, and finds that payload again in an error.
 */
#include "netcfg/sys_error.h"

#include <cstring>

namespace tavrio::netcfg {

Error SysError(const std::string& what, int code) {
  return Error::Wrap(what, Error::WithPayload(std::strerror(code), Errno{code}));
}

int ErrnoOf(const Error& err) {
  const Errno* e = err.Find<Errno>();
  return e ? e->code : 0;
}

}  // namespace tavrio::netcfg
