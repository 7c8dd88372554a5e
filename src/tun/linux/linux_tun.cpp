// tun::Device on /dev/net/tun.
#include "tun/linux_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/unique_fd.h"
#include "tun/linux/link_monitor.h"
#include "base/sys_error.h"
#include "tun/linux/vnet_header.h"
#include "tun/offload/coalescer.h"
#include "tun/offload/whole_tcp.h"
#include "tun/offload/segmenter.h"

namespace tavrio::tun {
namespace {

using linux_impl::LinkMonitor;

Error closedError() { return Error::WithPayload("tun device is closed", ClosedError{}); }

// A datagram socket for interface ioctls (any family the host has).
UniqueFd controlSocket() {
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s) s.Reset(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  return s;
}

// Room for the largest packet the kernel hands over with offloads on.
constexpr size_t kMaxOffloadPacket = 65535 + 64;

// Per writing thread: the coalescing plan, and the super-packet being
// written: its virtio-net header and packet headers, then its members'
// payloads where they lie, gathered by one writev.
struct WriteScratch {
  offload::Coalescer coalescer;
  std::vector<std::span<const uint8_t>> packets;
  std::array<uint8_t, linux_impl::kVnetHdrSize + offload::Coalescer::kMaxHeader> head{};
  std::vector<iovec> iov;
};

class LinuxTUN final : public Device {
 public:
  LinuxTUN(UniqueFd fd, UniqueFd wakeFd, UniqueFd ctl, uint32_t index, bool vnetHdr, bool wholeTcp)
      : fd_(std::move(fd)),
        wake_(std::move(wakeFd)),
        ctl_(std::move(ctl)),
        index_(index),
        vnetHdr_(vnetHdr),
        wholeTcp_(wholeTcp) {
    if (vnetHdr_) readBuf_.resize(linux_impl::kVnetHdrSize + kMaxOffloadPacket);
  }
  ~LinuxTUN() override { (void)Close(); }

  Status init(bool up, int mtu) {
    initialUp_ = up;
    return monitor_.Open(index_, up, mtu);
  }

  Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    const size_t max = std::min({bufs.size(), sizes.size(), BatchSize()});
    if (max == 0) return Error("no buffers to read into");
    for (size_t i = 0; i < max; ++i) {
      if (bufs[i].size() < offset) return Error("packet buffer shorter than offset");
    }
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    size_t n = 0;
    while (n < max) {
      const auto buf = bufs[n].subspan(offset);
      if (!segmenter_.Done()) {
        // The rest of a super-packet read earlier.
        sizes[n++] = segmenter_.Next(buf);
        continue;
      }
      const ssize_t r = vnetHdr_ ? ::read(fd_.Get(), readBuf_.data(), readBuf_.size())
                                 : ::read(fd_.Get(), buf.data(), buf.size());
      if (r >= 0) {
        if (!vnetHdr_) {
          sizes[n++] = static_cast<size_t>(r);
        } else if (auto size = takeOffloaded(static_cast<size_t>(r), buf)) {
          sizes[n++] = size;
        }
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) {
        if (n > 0) break;  // report the packets we have; the error recurs next time
        return SysError("read tun");
      }
      if (n > 0) break;
      pollfd fds[2] = {{fd_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SysError("poll tun");
      if (closed_ || fds[1].revents) return closedError();
    }
    return n;
  }

  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    return WriteChecked(bufs, offset, {});
  }

  bool SumsTcpChecksums() const override { return vnetHdr_ && coalesce_.load(std::memory_order_relaxed); }

  Result<size_t> WriteChecked(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<const uint8_t> checked) override {
    for (const auto& b : bufs) {
      if (b.size() < offset) return Error("packet buffer shorter than offset");
    }
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    if (!vnetHdr_) {
      for (const auto& b : bufs) {
        if (auto st = writeFrame(b.data() + offset, b.size() - offset, nullptr); !st) return st.error();
      }
      return bufs.size();
    }
    if (!coalesce_.load(std::memory_order_relaxed)) {
      if (auto st = writeSingles(bufs, offset, nullptr); !st) return st.error();
      return bufs.size();
    }
    thread_local WriteScratch sc;
    sc.packets.clear();
    for (const auto& b : bufs) sc.packets.emplace_back(b.subspan(offset));
    const auto groups = sc.coalescer.Plan(sc.packets, checked);
    for (size_t g = 0; g < groups.size(); ++g) {
      const auto& members = groups[g].members;
      if (members.size() > 1) {
        offload::GSOInfo info;
        sc.coalescer.BuildHeader(g, sc.packets, std::span(sc.head).subspan(linux_impl::kVnetHdrSize), info);
        linux_impl::EncodeVnetHeader(info, sc.head.data());
        const size_t hdrLen = sc.coalescer.HeaderLength(g);
        sc.iov.clear();
        sc.iov.push_back({sc.head.data(), linux_impl::kVnetHdrSize + hdrLen});
        for (uint32_t m : members) {
          const auto payload = sc.packets[m].subspan(hdrLen);
          sc.iov.push_back({const_cast<uint8_t*>(payload.data()), payload.size()});
        }
        auto st = writeFrameV(sc.iov);
        if (st) continue;
        if (ErrnoOf(st.error()) == EINVAL) {
          // The kernel refuses super-packets: hand over single packets from now on.
          coalesce_.store(false, std::memory_order_relaxed);
        } else {
          return st.error();
        }
      }
      if (auto st = writeSingles(bufs, offset, &members); !st) return st.error();
    }
    return bufs.size();
  }

  Result<int> MTU() override {
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    auto name = nameLocked();
    if (!name) return name.error();
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name->c_str(), IFNAMSIZ - 1);
    if (::ioctl(ctl_.Get(), SIOCGIFMTU, &ifr) != 0) return SysError("get mtu");
    return ifr.ifr_mtu;
  }

  Result<std::string> Name() override {
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    return nameLocked();
  }

  uint32_t Index() const override { return index_; }

  Result<uint32_t> NextEvent() override {
    std::lock_guard events(eventMu_);
    std::shared_lock lock(mu_);
    if (closed_) return closedError();
    if (initialUp_) {
      initialUp_ = false;
      return uint32_t{EventUp};
    }
    return monitor_.Next(wake_.Get());
  }

  size_t BatchSize() const override { return 128; }

  Status Close() override {
    if (closed_.exchange(true)) return OK();
    const uint64_t one = 1;
    // Wake every blocked Read/Write/NextEvent; they leave and drop the
    // shared lock, after which the descriptors can go.
    (void)!::write(wake_.Get(), &one, sizeof one);
    std::unique_lock lock(mu_);
    fd_.Reset();
    ctl_.Reset();
    return OK();
  }

 private:
  // A packet of r bytes read into readBuf_ with its offload header: a plain
  // packet is finished and copied to `out` (its length returned), a
  // super-packet is handed to the segmenter (0 returned: the caller takes
  // its segments next). Malformed ones are dropped.
  size_t takeOffloaded(size_t r, std::span<uint8_t> out) {
    if (r < linux_impl::kVnetHdrSize) return 0;
    const auto info = linux_impl::DecodeVnetHeader(readBuf_.data());
    if (!info) return 0;
    std::span<uint8_t> pkt(readBuf_.data() + linux_impl::kVnetHdrSize, r - linux_impl::kVnetHdrSize);
    const bool tcp = info->type == offload::GSOType::TCPv4 || info->type == offload::GSOType::TCPv6;
    if (tcp && wholeTcp_ && pkt.size() <= out.size() && offload::FinishWholeTcp(pkt)) {
      std::memcpy(out.data(), pkt.data(), pkt.size());
      return pkt.size();
    }
    if (info->type != offload::GSOType::None) {
      // A super-packet whose headers do not add up is dropped like any
      // other malformed packet.
      (void)segmenter_.Reset(pkt, *info);
      return 0;
    }
    if (info->needsCsum && !offload::CompleteChecksum(pkt, info->csumStart, info->csumOffset)) return 0;
    const size_t n = std::min(pkt.size(), out.size());
    std::memcpy(out.data(), pkt.data(), n);
    return n;
  }

  // Writes bufs[i] (all, or the listed ones) one packet per write, each
  // behind an empty offload header when the device takes headers.
  Status writeSingles(std::span<const std::span<uint8_t>> bufs, size_t offset, const std::vector<uint32_t>* which) {
    const size_t count = which ? which->size() : bufs.size();
    for (size_t k = 0; k < count; ++k) {
      const auto& b = bufs[which ? (*which)[k] : k];
      uint8_t* pkt = b.data() + offset;
      const size_t len = b.size() - offset;
      Status st;
      if (offset >= linux_impl::kVnetHdrSize) {
        // The caller leaves the bytes before the packet to us.
        std::memset(pkt - linux_impl::kVnetHdrSize, 0, linux_impl::kVnetHdrSize);
        st = writeFrame(pkt - linux_impl::kVnetHdrSize, len + linux_impl::kVnetHdrSize, nullptr);
      } else {
        static constexpr uint8_t kEmpty[linux_impl::kVnetHdrSize] = {};
        st = writeFrame(pkt, len, kEmpty);
      }
      if (!st) return st;
    }
    return OK();
  }

  // One write of `len` bytes at `p`, after `header` (kVnetHdrSize bytes)
  // when given. Waits while the device queue is full.
  Status writeFrame(const uint8_t* p, size_t len, const uint8_t* header) {
    iovec iov[2];
    size_t cnt = 0;
    if (header) iov[cnt++] = {const_cast<uint8_t*>(header), linux_impl::kVnetHdrSize};
    iov[cnt++] = {const_cast<uint8_t*>(p), len};
    return writeFrameV(std::span(iov, cnt));
  }

  // One frame gathered from `iov`; the device takes a frame whole or not at all.
  Status writeFrameV(std::span<const iovec> iov) {
    for (;;) {
      const ssize_t w = iov.size() == 1 ? ::write(fd_.Get(), iov[0].iov_base, iov[0].iov_len)
                                        : ::writev(fd_.Get(), iov.data(), static_cast<int>(iov.size()));
      if (w >= 0) return OK();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd fds[2] = {{fd_.Get(), POLLOUT, 0}, {wake_.Get(), POLLIN, 0}};
        ::poll(fds, 2, -1);
        if (closed_ || fds[1].revents) return closedError();
        continue;
      }
      return SysError("write tun");
    }
  }

  // The interface may have been renamed since creation; ask the device.
  Result<std::string> nameLocked() {
    ifreq ifr{};
    if (::ioctl(fd_.Get(), TUNGETIFF, &ifr) != 0) return SysError("get tun name");
    return std::string(ifr.ifr_name);
  }

  std::shared_mutex mu_;  // shared by I/O, exclusive for closing descriptors
  std::mutex eventMu_;    // one NextEvent at a time
  std::atomic<bool> closed_{false};
  UniqueFd fd_;
  UniqueFd wake_;  // eventfd, readable once closed; lives as long as the device
  UniqueFd ctl_;
  uint32_t index_;
  const bool vnetHdr_;                  // packets carry an offload header
  const bool wholeTcp_;                 // TCP super-packets are read whole
  std::atomic<bool> coalesce_{true};    // writes may join segments
  std::vector<uint8_t> readBuf_;        // the reader's offload-sized buffer
  offload::Segmenter segmenter_;        // the reader's pending super-packet
  bool initialUp_ = false;
  LinkMonitor monitor_;
};

}  // namespace

Result<std::unique_ptr<Device>> CreateTUN(const CreateOptions& opts) {
  auto fail = [](const Error& cause) { return Error::Wrap("Error creating interface", cause); };
  if (opts.name.size() >= IFNAMSIZ) return fail(Error("interface name too long"));

  UniqueFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(SysError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (opts.offloads ? IFF_VNET_HDR : 0);
  std::strncpy(ifr.ifr_name, opts.name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd.Get(), TUNSETIFF, &ifr) != 0) {
    auto e = SysError("TUNSETIFF");
    // The kernel says only "invalid argument" when the name belongs to an
    // interface of another kind (a veth, a bridge, a TAP device).
    if (ErrnoOf(e) == EINVAL && ::if_nametoindex(opts.name.c_str()) != 0) {
      return fail(Error::WithPayload(
          fmt::format("an interface named {} already exists and is not a TUN device", opts.name), Errno{EINVAL}));
    }
    return fail(e);
  }
  if (opts.offloads) {
    // Segmentation (TCP; UDP where the kernel has it) and partial checksums.
    // Without them the headers stay empty and packets arrive finished.
    const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 | TUN_F_TSO_ECN;
    if (::ioctl(fd.Get(), TUNSETOFFLOAD, base | TUN_F_USO4 | TUN_F_USO6) != 0)
      (void)::ioctl(fd.Get(), TUNSETOFFLOAD, base);
  }
  UniqueFd ctl = controlSocket();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ctl || !wake) return fail(SysError("control socket"));
  ifreq q = ifr;
  if (::ioctl(ctl.Get(), SIOCGIFINDEX, &q) != 0) return fail(SysError("get interface index"));
  const auto index = static_cast<uint32_t>(q.ifr_ifindex);
  if (opts.mtu > 0) {
    q = ifr;
    q.ifr_mtu = opts.mtu;
    if (::ioctl(ctl.Get(), SIOCSIFMTU, &q) != 0) return fail(SysError("set mtu"));
  }
  q = ifr;
  if (::ioctl(ctl.Get(), SIOCGIFMTU, &q) != 0) return fail(SysError("get mtu"));
  const int mtu = q.ifr_mtu;
  q = ifr;
  if (::ioctl(ctl.Get(), SIOCGIFFLAGS, &q) != 0) return fail(SysError("get flags"));
  const bool up = (q.ifr_flags & IFF_UP) != 0;
  auto dev = std::make_unique<LinuxTUN>(std::move(fd), std::move(wake), std::move(ctl), index, opts.offloads,
                                         opts.offloads && opts.wholeTcp);
  if (auto st = dev->init(up, mtu); !st) return fail(st.error());
  return std::unique_ptr<Device>(std::move(dev));
}

}  // namespace tavrio::tun
