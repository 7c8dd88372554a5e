// Writes a batch of datagrams to one destination with sendmmsg, runs of
// equal length as UDP_SEGMENT messages while the socket allows it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "conn/endpoint.h"
#include "conn/linux/bind_options.h"
#include "conn/linux/sockets.h"

namespace tavrio::conn::linux_impl {

struct SendTarget {
  Sockets* sockets = nullptr;  // for waiting on a full socket and closing
  int fd = -1;
  const Endpoint* ep = nullptr;  // destination, and source address when withSource
  bool withSource = false;
  std::atomic<bool>* segment = nullptr;  // the socket's UDP_SEGMENT switch
  std::atomic<size_t>* segmentLimit = nullptr;  // the socket's longest segment (0: none known)
  size_t batch = 1;                      // messages per sendmmsg
  LinuxBindCounters* counters = nullptr;
};

// Sends bufs in order, waiting while the socket is full. On return *sent
// holds how many leading datagrams the kernel took; on failure *errOut the
// errno of the first one it did not. When the kernel refuses a segmented
// message and the same datagrams then go one by one, segmentation is
// switched off for the socket for good; if they fail alone too, the error
// is theirs and segmentation stays on. A message refused because its
// segments are longer than the path's MTU lowers the socket's segment limit
// below that length instead: those datagrams, and longer ones later, go
// singly (the kernel fragments them) while shorter ones stay segmented.
[[nodiscard]] Status SendDatagrams(const SendTarget& t, std::span<const std::span<const uint8_t>> bufs,
                                   size_t* sent, int* errOut);

}  // namespace tavrio::conn::linux_impl
