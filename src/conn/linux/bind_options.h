// Internal knobs of the Linux UDP bind, for tests and benchmarks: turning the
// kernel offloads off, touching each new socket before use, and counting the
// system calls the bind makes. The engine uses conn::NewLinuxBind.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "conn/bind.h"

namespace tavrio::conn {

// System calls and messages of one bind, summed over its sockets.
struct LinuxBindCounters {
  std::atomic<uint64_t> sendCalls{0};            // sendmmsg calls that sent something
  std::atomic<uint64_t> sentMessages{0};         // messages those calls sent
  std::atomic<uint64_t> segmentedMessages{0};    // of which carried several datagrams (UDP_SEGMENT)
  std::atomic<uint64_t> segmentationRefused{0};  // times a socket turned UDP_SEGMENT off
  std::atomic<uint64_t> segmentsTooLarge{0};     // times a socket lowered its segment limit to the path's
  std::atomic<uint64_t> recvCalls{0};            // recvmmsg calls that returned messages
  std::atomic<uint64_t> recvMessages{0};         // messages those calls returned
  std::atomic<uint64_t> coalescedMessages{0};    // of which held several datagrams (UDP_GRO)
  std::atomic<uint64_t> scatteredDatagrams{0};   // datagrams received straight into the caller's slot
};

struct LinuxBindOptions {
  size_t batchSize = 128;    // bounds recvmmsg/sendmmsg vectors
  bool segmentation = true;  // send with UDP_SEGMENT where the kernel offers it
  bool coalescing = true;    // receive with UDP_GRO where the kernel offers it
  // Called with every socket the bind opens (and its family), before the
  // offloads are probed.
  std::function<void(int fd, int family)> onSocket;
  std::shared_ptr<LinuxBindCounters> counters;  // null: not counted
};

std::unique_ptr<Bind> NewLinuxBindWithOptions(LinuxBindOptions options);

}  // namespace tavrio::conn
