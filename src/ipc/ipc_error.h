// Errors of the device configuration protocol: a negative errno-style code
// and the inner error. The text is "IPC error <code>: <inner>"; callers read
// the code through Code() (or Find<IPCError>() on an Error).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrio::ipc {

inline constexpr int64_t kErrIO = -5;          // EIO: reading input / writing output
inline constexpr int64_t kErrInvalid = -22;    // EINVAL: bad key or value, header overlap
inline constexpr int64_t kErrNoBufs = -55;     // ENOBUFS: any other error of an operation
inline constexpr int64_t kErrProtocol = -71;   // EPROTO: a line without "="
inline constexpr int64_t kErrAddrInUse = -98;  // EADDRINUSE: bind reopen / mark failed

struct IPCError {
  int64_t code = 0;
  Error inner;
};

// An Error whose text is "IPC error <code>: <inner text>" carrying IPCError.
Error NewIPCError(int64_t code, const Error& inner);

// The code of an IPCError anywhere in err's chain, or nullopt-like 0 when
// err carries none.
int64_t CodeOf(const Error& err);

}  // namespace tavrio::ipc
