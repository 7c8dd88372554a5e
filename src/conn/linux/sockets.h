// The descriptors of one opening of the Linux bind, shared by the bind, its
// senders and its receivers.
#pragma once

#include <atomic>
#include <shared_mutex>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tavrio::conn::linux_impl {

// "use of closed network connection", carrying conn::ClosedError.
Error ClosedErr();

// Receivers keep it alive; close() marks it closed, wakes every poller and
// then closes the descriptors once no operation holds `mu`.
struct Sockets {
  std::shared_mutex mu;  // shared by operations on the descriptors
  std::atomic<bool> closed{false};
  UniqueFd fd4, fd6;
  UniqueFd wake;  // eventfd, readable once closed
  // UDP_SEGMENT is used on the family's socket; cleared for good when the
  // kernel refuses it.
  std::atomic<bool> segment4{false}, segment6{false};
  // The longest segment the family's path takes in a UDP_SEGMENT message;
  // 0 while no message was refused for its segments' length. Longer
  // datagrams go singly, and the kernel fragments them.
  std::atomic<size_t> segmentLimit4{0}, segmentLimit6{0};
  // UDP_GRO is on for the family's socket.
  bool coalesce4 = false, coalesce6 = false;

  Sockets() = default;
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  void close();
  // Waits until fd is ready for `events`; false when closed meanwhile.
  bool wait(int fd, short events);
};

}  // namespace tavrio::conn::linux_impl
