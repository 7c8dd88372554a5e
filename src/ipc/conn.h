// A byte-stream connection carrying configuration requests (a Unix socket
// accepted by the tunnel service, or a socket pair in tests).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "base/error.h"

namespace tavrio::ipc {

class Conn {
 public:
  virtual ~Conn() = default;
  // Reads at least one byte; 0 means end of stream.
  [[nodiscard]] virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of buf.
  [[nodiscard]] virtual Status Write(std::span<const uint8_t> buf) = 0;
  virtual void Close() = 0;
};

// A Conn over a file descriptor it owns (closed by Close or destruction).
// Linux only: on Windows the UAPI will be served over a named pipe.
std::unique_ptr<Conn> NewFdConn(int fd);

}  // namespace tavrio::ipc
