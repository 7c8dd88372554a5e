/*
 * Plans which outgoing datagrams share one kernel message, and reads the socket option and error
 * codes that tell whether such messages are accepted.
 */
#include "conn/linux/udp_gso.h"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace tavrio::conn::linux_impl {

void GroupForSegmentation(std::span<const std::span<const uint8_t>> bufs, size_t maxSegments, size_t maxBytes,
                          size_t maxSegment, std::vector<SendGroup>& out) {
  out.clear();
  maxSegments = std::max<size_t>(maxSegments, 1);
  size_t i = 0;
  while (i < bufs.size()) {
    // Lengths 1200, 1200, 500, 1200 within the limits give {0, 3, 1200} and {3, 1, 1200}: the 500
    // joins, then closes its group. Count starts at 1, so the outer loop moves on each time.
    SendGroup g{i, 1, bufs[i].size()};
    size_t bytes = g.segment;
    if (g.segment > 0 && g.segment <= maxBytes && g.segment <= maxSegment) {
      for (size_t j = i + 1; j < bufs.size() && g.count < maxSegments; ++j) {
        const size_t len = bufs[j].size();
        // An empty datagram inside a message would vanish in the cut.
        if (len == 0 || len > g.segment || bytes + len > maxBytes) break;
        ++g.count;
        bytes += len;
        if (len < g.segment) break;
      }
    }
    out.push_back(g);
    i += g.count;
  }
}

bool SegmentationAvailable(int fd) {
  int size = 0;
  socklen_t len = sizeof size;
  return ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &size, &len) == 0;
}

bool IsSegmentationRefusal(int err) {
  return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EOPNOTSUPP;
}

}  // namespace tavrio::conn::linux_impl
