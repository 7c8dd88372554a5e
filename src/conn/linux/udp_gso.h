// UDP segmentation offload (UDP_SEGMENT, see udp(7)): runs of datagrams of
// one length go to the kernel as one message that it cuts into datagrams of
// that length, the last one possibly shorter.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavrio::conn::linux_impl {

// Most datagrams and bytes put into one segmented message. The kernel takes
// at least 64 segments, and the whole must fit one IP datagram's payload.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;

// A run of datagrams sent as one message: bufs[first, first + count), each
// `segment` bytes long except possibly the last, which is shorter.
struct SendGroup {
  size_t first = 0;
  size_t count = 0;
  size_t segment = 0;  // length of the first datagram
  bool operator==(const SendGroup&) const = default;
};

// Splits `bufs` into groups, in order: a group grows while the datagrams
// have the length of its first one and ends after a shorter one, at
// `maxSegments` datagrams or before `maxBytes` would be passed. Empty
// datagrams and ones longer than `maxBytes` or `maxSegment` go alone.
// maxSegments 1 gives one group per datagram. `out` is replaced.
void GroupForSegmentation(std::span<const std::span<const uint8_t>> bufs, size_t maxSegments, size_t maxBytes,
                          size_t maxSegment, std::vector<SendGroup>& out);

// Whether the socket accepts UDP_SEGMENT (the option can be read).
bool SegmentationAvailable(int fd);

// Errors with which the kernel refuses a segmented message while the same
// datagrams may go one by one (e.g. a route whose device cannot checksum).
bool IsSegmentationRefusal(int err);

// The error with which the kernel refuses a segmented message whose segments
// are longer than the path's MTU allows: it fragments a single datagram of
// that length, never a segment.
inline bool IsSegmentTooLarge(int err) { return err == EMSGSIZE; }

}  // namespace tavrio::conn::linux_impl
