#include "base/sys_error.h"

#include <string.h>

namespace tavrio {
namespace {

// strerror_r comes in two shapes: the GNU one returns the text (which may
// be a static string rather than the buffer), the XSI one fills the buffer
// and returns a status. Overloads take whichever the C library declares.
[[maybe_unused]] const char* textOf(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* textOf(int xsi, const char* buf) { return xsi == 0 ? buf : "Unknown error"; }

}  // namespace

std::string ErrnoText(int err) {
  char buf[256] = {};
  return textOf(::strerror_r(err, buf, sizeof buf), buf);
}

Error SysError(const std::string& what, int code) {
  return Error::Wrap(what, Error::WithPayload(ErrnoText(code), Errno{code}));
}

int ErrnoOf(const Error& err) {
  const Errno* e = err.Find<Errno>();
  return e ? e->code : 0;
}

}  // namespace tavrio
