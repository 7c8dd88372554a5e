/*
 * A reader thread takes packets off the device and splits them: UDP payloads become events at
 * once, while TCP packets are translated by nat_ and run through lwIP. What the stack answers
 * passes through output, which restores the original addresses and hands it to the device. Accept
 * finds the flow behind each new connection, and flows_ keeps it alive until flowGoneLocked. The
 * core lock guards flows, translation table and stack; the reader starts once these are set up.
 */
#include "proxycore/inbound/tun_inbound.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

#include "proxycore/inbound/lwip_core.h"

namespace tavrio::proxycore {

namespace {

// The one port the stack listens on; every flow is translated to it. It only
// exists inside the stack.
constexpr uint16_t kListenPort = 1;
// A minimum gap, not a timer: the check runs when a TCP packet arrives, so a quiet device expires
// nothing.
constexpr auto kExpireEvery = std::chrono::seconds(10);

// Claimed by Start and released by the destructor, so an inbound that was stopped but not yet
// destroyed still blocks a new one.
std::atomic<bool> g_running{false};

// Packets written in one device call: what a batch read brings in, and what
// one Send may produce.
constexpr size_t kOutputBatch = 64;

ip4_addr_t ToLwip4(const netcfg::IPAddr& a) {
  ip4_addr_t out;
  std::memcpy(&out.addr, a.bytes.data(), 4);
  return out;
}

}  // namespace

TunInbound::TunInbound(std::unique_ptr<tun::Device> device, EventLoop& loop, InboundHandler& handler,
                       const TunInboundOptions& opts)
    : device_(std::move(device)),
      loop_(loop),
      handler_(handler),
      events_(std::make_shared<InboundEvents>(loop, handler)),
      opts_(opts),
      nat_(opts.stack4, opts.stack6, kListenPort) {}

Result<std::unique_ptr<TunInbound>> TunInbound::Start(std::unique_ptr<tun::Device> device, EventLoop& loop,
                                                      InboundHandler& handler,
                                                      const TunInboundOptions& opts) {
  if (g_running.exchange(true)) return Error("another TUN inbound is running in this process");
  lwip::EnsureStarted();
  std::unique_ptr<TunInbound> in(new TunInbound(std::move(device), loop, handler, opts));
  {
    lwip::CoreLock lock;
    if (auto st = in->startLocked(); !st) {
      in->stopped_ = true;  // the destructor undoes the rest
      return st.error();
    }
  }
  in->reader_ = std::thread([p = in.get()] { p->readLoop(); });
  return in;
}

struct TunInbound::Callbacks {
  static err_t NetifInit(netif* nif);
  static err_t Output4(netif* nif, pbuf* p, const ip4_addr_t*) {
    return static_cast<TunInbound*>(nif->state)->output(p);
  }
  static err_t Output6(netif* nif, pbuf* p, const ip6_addr_t*) {
    return static_cast<TunInbound*>(nif->state)->output(p);
  }
  static err_t Accept(void* arg, tcp_pcb* pcb, err_t err);
};

err_t TunInbound::Callbacks::NetifInit(netif* nif) {
  nif->name[0] = 't';
  nif->name[1] = 'v';
  nif->output = &Callbacks::Output4;
  nif->output_ip6 = &Callbacks::Output6;
  nif->mtu = static_cast<uint16_t>(static_cast<TunInbound*>(nif->state)->opts_.mtu);
  nif->mtu6 = nif->mtu;
  return ERR_OK;
}

Status TunInbound::startLocked() {
  const ip4_addr_t addr = ToLwip4(opts_.stack4);
  ip4_addr_t any;
  ip4_addr_set_any(&any);
  netif_ = std::make_unique<netif>();
  // With ip_input, packets run through the stack on the calling thread: the caller must hold the
  // core lock, and replies appear on that same thread, where an OutputBatch can gather them.
  if (!netif_add(netif_.get(), &addr, &any, &any, this, &Callbacks::NetifInit, ip_input)) {
    return Error("TUN inbound: the stack refused its interface");
  }
  netifAdded_ = true;
  ip6_addr_t a6;
  std::memcpy(a6.addr, opts_.stack6.bytes.data(), 16);
  ip6_addr_clear_zone(&a6);
  netif_ip6_addr_set(netif_.get(), 0, &a6);
  netif_ip6_addr_set_state(netif_.get(), 0, IP6_ADDR_PREFERRED);
  netif_set_default(netif_.get());
  netif_set_link_up(netif_.get());
  netif_set_up(netif_.get());

  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (!pcb) return Error("TUN inbound: out of memory");
  // Connections of an earlier inbound may still wait in TIME-WAIT on the
  // port; they never collide with new ones (their keys are not reused soon).
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, kListenPort) != ERR_OK) {
    tcp_abort(pcb);
    return Error("TUN inbound: cannot listen in the stack");
  }
  // On success lwIP frees the pcb passed in and returns another; on failure the old one is still
  // ours, hence the abort below.
  listener_ = tcp_listen(pcb);
  if (!listener_) {
    tcp_abort(pcb);
    return Error("TUN inbound: cannot listen in the stack");
  }
  tcp_arg(listener_, this);
  tcp_accept(listener_, &Callbacks::Accept);
  return OK();
}

TunInbound::~TunInbound() {
  Stop();
  g_running.store(false);
}

void TunInbound::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      lwip::CoreLock lock;
      stopped_ = true;
      // Abort sends each connection's reset while the interface still exists.
      auto flows = std::move(flows_);
      flows_.clear();
      // Walks the moved set because detachLocked ends in flowGoneLocked, which erases from flows_;
      // erasing from the set being walked would invalidate the iterator.
      for (const auto& f : flows) {
        if (!f->pcb_) continue;
        tcp_pcb* pcb = f->pcb_;
        // Detaching first clears the callbacks, so the abort does not come back through Err and
        // raise a Closed event. It also nulls pcb_, hence the saved copy.
        f->detachLocked();
        tcp_abort(pcb);
      }
      if (listener_) {
        tcp_close(listener_);
        listener_ = nullptr;
      }
      if (netifAdded_) {
        netif_remove(netif_.get());
        netifAdded_ = false;
      }
    }
    // Comes after the resets, which still need the device, and before the join, because closing
    // ends a Read the reader may be blocked in. The core lock is free again, as the reader may
    // need it to finish.
    if (device_) (void)device_->Close();
    if (reader_.joinable()) reader_.join();
  });
}

size_t TunInbound::FlowCount() {
  lwip::CoreLock lock;
  return flows_.size();
}

void TunInbound::readLoop() {
  const size_t batch = std::max<size_t>(1, device_->BatchSize());
  std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(65535));
  const std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(batch);
  for (;;) {
    auto n = device_->Read(bufs, sizes, 0);
    if (!n) {
      if (tun::IsClosed(n.error())) return;
      if (tun::IsTooManySegments(n.error())) continue;
      {
        lwip::CoreLock lock;
        if (stopped_) return;
      }
      const std::string text = fmt::format("TUN read failed: {}", n.error().Text());
      // The task carries the handler pointer and the text, not the inbound, which may be gone when
      // it runs.
      loop_.Post([h = &handler_, text] { h->OnDeviceError(text); });
      return;
    }
    // Released in reverse: the core lock, then the answers go out, then the
    // loop hears of the batch.
    InboundEvents::Deferral deferral(*events_);
    OutputBatch output(*this);
    lwip::CoreLock lock;
    // Stop may have run between Read returning and this lock, and the interface would then be
    // gone.
    if (stopped_) return;
    for (size_t i = 0; i < *n; ++i) handlePacketLocked(std::span<uint8_t>(storage[i].data(), sizes[i]));
  }
}

void TunInbound::handlePacketLocked(std::span<uint8_t> pkt) {
  auto view = packet::Parse(pkt);
  if (!view) return;
  if (view->protocol == packet::kUDP) {
    InboundEvents::Event e;
    e.kind = InboundEvents::Kind::Udp;
    e.udp = view->flow;
    // Copied because the next Read reuses the buffer. The end comes from the headers, not the
    // buffer size: a 20-byte IP header, 13 transport bytes and offset 28 give bytes 28 to 32, a
    // payload of 5.
    e.data.assign(pkt.begin() + static_cast<ptrdiff_t>(view->payloadOffset),
                  pkt.begin() + static_cast<ptrdiff_t>(view->ipHeaderLen + view->transportLen));
    events_->Push(std::move(e));
    return;
  }
  const size_t len = view->ipHeaderLen + view->transportLen;
  const auto now = FlowNat::Clock::now();
  if (now - lastExpire_ > kExpireEvery) {
    nat_.Expire(now);
    lastExpire_ = now;
  }
  if (!nat_.ToStack(pkt.first(len), *view, now)) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(len), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, pkt.data(), static_cast<uint16_t>(len));
  // On ERR_OK the stack owns the pbuf; otherwise it must be freed here. Accept, Recv and output
  // can all run inside this call.
  if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
}

struct TunInbound::PendingOutput {
  std::vector<std::vector<uint8_t>> packets;
  size_t used = 0;
  std::vector<std::span<uint8_t>> spans;
};

thread_local TunInbound::PendingOutput* TunInbound::tOutput_ = nullptr;

TunInbound::OutputBatch::OutputBatch(TunInbound& in) : in_(in) {
  // One store per thread, so packet buffers keep their capacity between batches. Batches must not
  // nest on a thread: the inner one would clear tOutput_ under the outer.
  thread_local PendingOutput storage;
  tOutput_ = &storage;
}

TunInbound::OutputBatch::~OutputBatch() {
  in_.writeOutput(*tOutput_);
  tOutput_ = nullptr;
}

void TunInbound::writeOutput(PendingOutput& out) {
  if (out.used == 0) return;
  out.spans.clear();
  for (size_t i = 0; i < out.used; ++i) out.spans.emplace_back(out.packets[i]);
  out.used = 0;
  (void)device_->Write(out.spans, 0);
}

int8_t TunInbound::output(pbuf* p) {
  thread_local std::vector<uint8_t> single;
  PendingOutput* batch = tOutput_;
  if (batch && batch->used == batch->packets.size()) batch->packets.emplace_back();
  // The slot counts only once used is raised below, so a packet dropped on the way leaves it to be
  // overwritten by the next.
  std::vector<uint8_t>& buf = batch ? batch->packets[batch->used] : single;
  buf.resize(p->tot_len);
  pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  auto view = packet::Parse(buf);
  // Only TCP of translated flows leaves the stack for the system; its own
  // chatter (router solicitations, MLD) stays inside.
  if (!view || view->protocol != packet::kTCP) return ERR_OK;
  if (!nat_.FromStack(buf, *view)) return ERR_OK;
  if (!batch) {
    writePacket(buf);
  } else if (++batch->used == kOutputBatch) {
    // Keeps a batch bounded: 70 packets leave as 64 here and 6 when the batch ends.
    writeOutput(*batch);
  }
  return ERR_OK;
}

void TunInbound::writePacket(std::span<uint8_t> pkt) {
  std::span<uint8_t> one[1] = {pkt};
  (void)device_->Write(one, 0);
}

void TunInbound::SendUdp(const FlowKey& flow, std::span<const uint8_t> payload) {
  auto pkt = packet::BuildUdp(flow, payload);
  writePacket(pkt);
}

err_t TunInbound::Callbacks::Accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<TunInbound*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  const int family = IP_IS_V6_VAL(pcb->remote_ip) ? AF_INET6 : AF_INET;
  // The remote port here is not the application's own but the key nat_ knows the flow by, looked
  // up together with the address family.
  auto orig = self->nat_.Accepted(family, pcb->remote_port);
  if (!orig || self->stopped_) {
    // A callback that aborts its own pcb must return ERR_ABRT, or lwIP would go on using freed
    // memory.
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto flow = std::make_shared<TcpFlow>(*self, self->loop_, pcb, *orig, pcb->remote_port);
  // lwIP holds only a raw pointer to the flow, so this reference has to outlast the callbacks set
  // next.
  self->flows_.insert(flow);
  flow->attachLocked();
  self->events_->Push({InboundEvents::Kind::Accepted, flow, {}, {}, {}});
  return ERR_OK;
}

// Reached from detachLocked, whose own reference keeps the flow alive through the erase. During
// Stop the set is already empty and the erase does nothing.
void TunInbound::flowGoneLocked(const std::shared_ptr<TcpFlow>& flow) {
  nat_.Closed(flow->flow_.src.addr.family, flow->natKey_, FlowNat::Clock::now());
  flows_.erase(flow);
}

}  // namespace tavrio::proxycore
