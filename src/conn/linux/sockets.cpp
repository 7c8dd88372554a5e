/*
 * Shuts the shared sockets down by making the eventfd readable, which ends a blocked poll before
 * the exclusive lock is requested.
 */
#include "conn/linux/sockets.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "conn/bind.h"

namespace tavrio::conn::linux_impl {

Error ClosedErr() { return Error::WithPayload("use of closed network connection", ClosedError{}); }

void Sockets::close() {
  if (closed.exchange(true)) return;
  const uint64_t one = 1;
  (void)!::write(wake.Get(), &one, sizeof one);
  // Receive holds mu shared while it polls, so locking before the write could wait forever.
  std::unique_lock lock(mu);
  fd4.Reset();
  fd6.Reset();
}

bool Sockets::wait(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake.Get(), POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  return !closed && !fds[1].revents;
}

}  // namespace tavrio::conn::linux_impl
