/*
 * Splits a batch of datagrams into groups, turns each group into one message and hands them to
 * sendmmsg, up to t.batch messages per call. The loop moves g over the groups and done over the
 * datagrams, and both advance only by what the kernel took. When a segmented message is refused,
 * the datagrams from done onwards are grouped again, with a lower length limit or without
 * segmentation, and the loop starts over on the new groups. The segmentation switch and limit are
 * atomics reached through the target, so what one call learns is seen by later ones.
 */
#include "conn/linux/udp_sender.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "conn/linux/udp_cmsg.h"
#include "conn/linux/udp_gso.h"
#include "conn/linux/udp_socket.h"

namespace tavrio::conn::linux_impl {
namespace {

// The kernel and the cmsg macros read these bytes as cmsghdr structures. A plain byte array has
// alignment 1, so the slot borrows cmsghdr's, which also holds for each element of the vector.
struct alignas(cmsghdr) ControlSlot {
  uint8_t bytes[kSendControlSize];
};

// Per-thread scratch: Send may run on many threads at once.
struct SendScratch {
  std::vector<SendGroup> groups;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  std::vector<ControlSlot> controls;
};

void count(LinuxBindCounters* c, std::span<const SendGroup> sentGroups) {
  if (!c) return;
  c->sendCalls.fetch_add(1, std::memory_order_relaxed);
  c->sentMessages.fetch_add(sentGroups.size(), std::memory_order_relaxed);
  const auto segmented =
      std::count_if(sentGroups.begin(), sentGroups.end(), [](const SendGroup& g) { return g.count > 1; });
  c->segmentedMessages.fetch_add(static_cast<uint64_t>(segmented), std::memory_order_relaxed);
}

}  // namespace

Status SendDatagrams(const SendTarget& t, std::span<const std::span<const uint8_t>> bufs, size_t* sent,
                     int* errOut) {
  thread_local SendScratch sc;
  *sent = 0;
  *errOut = 0;
  sockaddr_storage dst;
  const socklen_t dstLen = t.ep->ToSockaddr(&dst);
  ControlSlot source;
  const size_t sourceLen = t.withSource ? PutSourceCmsg(source.bytes, *t.ep) : 0;

  const bool segmenting = t.segment && t.segment->load(std::memory_order_relaxed);
  // Set while datagrams of a refused segmented message go one by one: the
  // first of them succeeding shows the refusal was about segmentation.
  bool retryingPlain = false;
  size_t done = 0;
  // Zero stands for no known limit and becomes SIZE_MAX. The value is read afresh on each call, so
  // regrouping sees a limit lowered just before.
  auto segmentLimit = [&] {
    const size_t l = t.segmentLimit ? t.segmentLimit->load(std::memory_order_relaxed) : 0;
    return l ? l : SIZE_MAX;
  };
  GroupForSegmentation(bufs, segmenting ? kMaxSegments : 1, kMaxSegmentedBytes, segmentLimit(), sc.groups);
  size_t g = 0;
  while (g < sc.groups.size()) {
    const size_t n = std::min(sc.groups.size() - g, t.batch);
    const size_t firstDatagram = sc.groups[g].first;
    const size_t lastGroup = g + n - 1;
    // Groups cover consecutive datagrams, so the end of the last group minus the start of the
    // first gives the total. Groups (first 3, count 1) and (first 4, count 2) give 4 + 2 - 3 = 3.
    const size_t datagrams = sc.groups[lastGroup].first + sc.groups[lastGroup].count - firstDatagram;
    sc.msgs.assign(n, mmsghdr{});
    // All scratch vectors get their final size before the message headers take pointers into them;
    // growing one later would leave those pointers dangling.
    sc.iovs.resize(datagrams);
    sc.controls.resize(n);
    for (size_t d = 0; d < datagrams; ++d) {
      const auto& b = bufs[firstDatagram + d];
      sc.iovs[d] = {const_cast<uint8_t*>(b.data()), b.size()};
    }
    for (size_t k = 0; k < n; ++k) {
      const SendGroup& grp = sc.groups[g + k];
      msghdr& h = sc.msgs[k].msg_hdr;
      h.msg_name = &dst;
      h.msg_namelen = dstLen;
      h.msg_iov = &sc.iovs[grp.first - firstDatagram];
      h.msg_iovlen = grp.count;
      uint8_t* ctl = sc.controls[k].bytes;
      size_t len = 0;
      if (sourceLen) {
        std::copy_n(source.bytes, sourceLen, ctl);
        len = sourceLen;
      }
      if (grp.count > 1) len += PutSegmentCmsg(ctl + len, static_cast<uint16_t>(grp.segment));
      if (len) {
        h.msg_control = ctl;
        h.msg_controllen = len;
      }
    }
    // A failure after at least one message went out is reported as a short count, so a negative
    // result concerns group g, the first of this call. The error handling below relies on that.
    const int r = ::sendmmsg(t.fd, sc.msgs.data(), static_cast<unsigned>(n), 0);
    if (r > 0) {
      const auto took = std::span<const SendGroup>(sc.groups).subspan(g, static_cast<size_t>(r));
      count(t.counters, took);
      for (const SendGroup& grp : took) done += grp.count;
      *sent = done;
      g += static_cast<size_t>(r);
      if (retryingPlain) {
        retryingPlain = false;
        t.segment->store(false, std::memory_order_relaxed);
        if (t.counters) t.counters->segmentationRefused.fetch_add(1, std::memory_order_relaxed);
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno == EAGAIN) {
      if (!t.sockets->wait(t.fd, POLLOUT)) return ClosedErr();
      continue;
    }
    // A result of zero sets no errno, so EIO stands in for it.
    const int err = r < 0 ? errno : EIO;
    if (r < 0 && sc.groups[g].count > 1 && IsSegmentTooLarge(err) && t.segmentLimit) {
      // The kernel took nothing of this message: its segments are longer
      // than the path takes. Lower the limit below them and go on.
      const size_t limit = sc.groups[g].segment - 1;
      // Other threads may lower the limit at the same time. The loop stores only when no limit is
      // known or the current one is higher, so a smaller value found elsewhere survives.
      size_t cur = t.segmentLimit->load(std::memory_order_relaxed);
      while ((cur == 0 || cur > limit) && !t.segmentLimit->compare_exchange_weak(cur, limit)) {
      }
      if (t.counters) t.counters->segmentsTooLarge.fetch_add(1, std::memory_order_relaxed);
      GroupForSegmentation(bufs.subspan(done), kMaxSegments, kMaxSegmentedBytes, segmentLimit(), sc.groups);
      // The new groups count from the start of the subspan. Adding done makes them index bufs
      // again: with 5 datagrams sent, first 0 becomes 5.
      for (SendGroup& grp : sc.groups) grp.first += done;
      g = 0;
      continue;
    }
    if (r < 0 && sc.groups[g].count > 1 && IsSegmentationRefusal(err)) {
      // The kernel took nothing of this message; send the rest one datagram
      // per message.
      retryingPlain = true;
      GroupForSegmentation(bufs.subspan(done), 1, kMaxSegmentedBytes, SIZE_MAX, sc.groups);
      for (SendGroup& grp : sc.groups) grp.first += done;
      g = 0;
      continue;
    }
    *errOut = err;
    return SysError(fmt::format("sendmmsg to {}", t.ep->DstToString()), err);
  }
  return OK();
}

}  // namespace tavrio::conn::linux_impl
