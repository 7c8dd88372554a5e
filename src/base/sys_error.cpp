#include "base/sys_error.h"

namespace tavrio {

// ErrnoText is the target's own (base/linux, base/windows).

Error SysError(const std::string& what, int code) {
  return Error::Wrap(what, Error::WithPayload(ErrnoText(code), Errno{code}));
}

int ErrnoOf(const Error& err) {
  const Errno* e = err.Find<Errno>();
  return e ? e->code : 0;
}

}  // namespace tavrio
