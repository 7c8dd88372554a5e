#include "ipc/ipc_error.h"

#include <fmt/format.h>

namespace tavrio::ipc {

Error NewIPCError(int64_t code, const Error& inner) {
  return Error::WithPayload(fmt::format("IPC error {}: {}", code, inner.Text()), IPCError{code, inner});
}

int64_t CodeOf(const Error& err) {
  const IPCError* e = err.Find<IPCError>();
  return e ? e->code : 0;
}

}  // namespace tavrio::ipc
