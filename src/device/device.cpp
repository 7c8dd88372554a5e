/*
 * Runs a tunnel device: its Up, Down and Closed states, its threads, its UDP bind, its peers and
 * its identity key. NewDevice prepares the object and starts the workers; changeState then opens
 * or closes the bind and starts or stops the peers. Outgoing packets are read from the TUN device,
 * matched to a peer by destination address, grouped per peer and handed to sendStaged. Locks nest
 * in a fixed order: stateMu_ comes before bindUpdateMu_ and ipcMu_, bindUpdateMu_ before netMu_,
 * identityMu_ before peersMu_, and peersMu_ before a peer's own locks. Close is final, and later
 * state requests are ignored.
 */
#include "device/device.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include "base/named_thread.h"
#include "crypto/x25519.h"
#include "device/constants.h"
#include "device/peer.h"

namespace tavrio::device {

const char* DeviceStateName(DeviceState s) {
  switch (s) {
    case DeviceState::Down: return "Down";
    case DeviceState::Up: return "Up";
    case DeviceState::Closed: return "Closed";
  }
  return "Unknown";
}

size_t Device::KeyHash::operator()(const NoisePublicKey& k) const {
  size_t h;
  // The first bytes of a public key are spread well enough to serve as a hash; the map still
  // compares whole keys.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

// Members initialise in declaration order, so clock_ has to be declared before rateLimiter_ and
// cookieChecker_, whose initialisers read it.
Device::Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger, Options opts)
    : clock_(opts.clock ? opts.clock : &SystemClock()),
      log_(std::move(logger)),
      bind_(std::move(bind)),
      rateLimiter_([c = clock_] { return c->Now(); }),
      cookieChecker_(*clock_),
      inlineCrypto_(opts.inlineCrypto),
      spareProcessors_(std::move(opts.spareProcessors)),
      tun_(std::move(tun)),
      awg_(std::make_shared<const AwgSettings>()) {}

std::unique_ptr<Device> Device::NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                          Logger logger, Options opts) {
  // Taken out before opts is moved into the constructor.
  int workers = opts.workers;
  std::unique_ptr<Device> d(new Device(std::move(tun), std::move(bind), std::move(logger), std::move(opts)));
  auto mtu = d->tun_->MTU();
  if (!mtu) {
    d->log_.Errorf("Trouble determining MTU, assuming default: {}", mtu.error().Text());
    d->mtu_ = kDefaultMTU;
  } else {
    d->mtu_ = std::min(*mtu, kMaxContentSize);
  }
  d->timers_ = std::make_unique<TimerService>(*d->clock_);
  d->cookieChecker_.Init(NoisePublicKey{});
  // hardware_concurrency may return 0 when the count is unknown, so at least one worker is used.
  if (workers <= 0) workers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // Threads start last, because their routines use the object as soon as they run.
  d->start(workers);
  return d;
}

void Device::start(int workers) {
  // Two batches per worker may wait: one being taken while the next is read.
  jobsInFlight_ = 2 * static_cast<size_t>(workers);
  // Four workers give 12 threads here, or 4 with inline crypto, plus the two TUN threads below.
  for (int i = 1; i <= workers; ++i) {
    const std::string n = std::to_string(i);
    if (!inlineCrypto_) {
      workers_.push_back(NamedThread("awg-encrypt/" + n, [this, i] { routineEncryption(i); }));
      workers_.push_back(NamedThread("awg-decrypt/" + n, [this, i] { routineDecryption(i); }));
    }
    workers_.push_back(NamedThread("awg-handshk/" + n, [this, i] { routineHandshake(i); }));
  }
  workers_.push_back(NamedThread("awg-tun-read", [this] { routineReadFromTUN(); }));
  workers_.push_back(NamedThread("awg-tun-events", [this] { routineTUNEventReader(); }));
}

Device::~Device() {
  Close();
  std::lock_guard l(closerMu_);
  // If the TUN reader started the closing, the Close above returns at once, and this join waits
  // until that thread has finished with the object.
  if (closer_.joinable()) closer_.join();
}

bool Device::IsClosed() const { return State() == DeviceState::Closed; }

Status Device::Up() { return changeState(DeviceState::Up); }
Status Device::Down() { return changeState(DeviceState::Down); }

// stateMu_ is held for the whole transition, so concurrent Up and Down calls run one after the
// other. A request for the current state does nothing.
Status Device::changeState(DeviceState want) {
  std::lock_guard l(stateMu_);
  const DeviceState old = State();
  if (old == DeviceState::Closed) {
    log_.Verbosef("Interface closed, ignored requested state {}", DeviceStateName(want));
    return OK();
  }
  if (old == want) return OK();
  Status st;
  if (want == DeviceState::Up) {
    st = upLocked();
  } else {
    downLocked();
  }
  log_.Verbosef("Interface state was {}, requested {}, now {}", DeviceStateName(old), DeviceStateName(want),
                DeviceStateName(State()));
  return st;
}

Status Device::upLocked() {
  // The state must read "Up" before peers start, since their timers check it.
  state_ = static_cast<uint32_t>(DeviceState::Up);
  // BindUpdate opens sockets only in state Up, which is a second reason to set the state first. On
  // failure it goes back to Down and no peer is started.
  if (Status st = BindUpdate(); !st) {
    log_.Errorf("Unable to update bind: {}", st.error().Text());
    state_ = static_cast<uint32_t>(DeviceState::Down);
    return st;
  }
  std::unique_lock ipc(ipcMu_);
  // The peers are copied so that Start and SendKeepalive run without peersMu_ held.
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock p(peersMu_);
    for (auto& [k, peer] : peers_) peers.push_back(peer);
  }
  for (auto& peer : peers) {
    peer->Start();
    if (peer->persistentKeepaliveInterval.load() > 0) SendKeepalive(peer);
  }
  return OK();
}

void Device::downLocked() {
  // The state changes first, so that a bind update from here on does not open the sockets again.
  state_ = static_cast<uint32_t>(DeviceState::Down);
  if (Status st = BindClose(); !st) log_.Errorf("Bind close failed: {}", st.error().Text());
  std::vector<std::shared_ptr<Peer>> peers;
  {
    std::shared_lock p(peersMu_);
    for (auto& [k, peer] : peers_) peers.push_back(peer);
  }
  for (auto& peer : peers) peer->Stop();
}

void Device::Close() {
  {
    std::lock_guard l(stateMu_);
    // A second caller returns at once, possibly while the first is still closing; Wait blocks
    // until it is complete.
    if (State() == DeviceState::Closed) return;
    state_ = static_cast<uint32_t>(DeviceState::Closed);
    log_.Verbosef("Device closing");
    (void)tun_->Close();
    if (Status st = BindClose(); !st) log_.Errorf("Bind close failed: {}", st.error().Text());
    {
      std::unique_lock ipc(ipcMu_);
      RemoveAllPeers();
    }
  }
  // Workers may be waiting for the state lock (a TUN event asking for Up),
  // so they are joined after it is released; they see "Closed" and stop.
  {
    std::lock_guard q(hsMu_);
    // Set under hsMu_, so a worker between testing the flag and going to sleep cannot miss the
    // wake-up.
    hsClosed_ = true;
    hsCv_.notify_all();
  }
  // The crypto workers finish what is queued (sends now fail quietly, as the
  // bind is closed) so every buffer and job is released, then stop.
  encryptionQueue_.Close();
  decryptionQueue_.Close();
  for (auto& t : workers_) {
    // A thread cannot join itself, so if Close runs on a worker, that worker is detached instead.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  workers_.clear();
  rateLimiter_.Close();
  log_.Verbosef("Device closed");
  std::lock_guard c(closedMu_);
  closed_ = true;
  closedCv_.notify_all();
}

void Device::Wait() {
  std::unique_lock c(closedMu_);
  closedCv_.wait(c, [&] { return closed_; });
}

void Device::workBegin() {
  std::lock_guard l(workMu_);
  ++work_;
}

void Device::workEnd() {
  std::lock_guard l(workMu_);
  if (--work_ == 0) workCv_.notify_all();
}

void Device::WaitIdle() {
  // A timer callback may hand work to a thread and a thread may arm a timer
  // due at once: repeat until both are quiet at the same time.
  for (;;) {
    {
      std::unique_lock l(workMu_);
      workCv_.wait(l, [&] { return work_ == 0; });
    }
    timers_->WaitIdle();
    // Work may have started while the timers were settling, so the count is read again before
    // returning.
    std::lock_guard l(workMu_);
    if (work_ == 0) return;
  }
}

Status Device::BindUpdate() {
  std::lock_guard u(bindUpdateMu_);
  return bindUpdateLocked();
}

Status Device::bindUpdateLocked() {
  // Closing first also joins the old receivers, so two generations never run side by side. While
  // the device is not Up this is all that happens, and the port is used at the next Up.
  bindCloseLocked();
  if (State() != DeviceState::Up) return OK();
  std::vector<conn::ReceiveFunc> receivers;
  {
    std::unique_lock n(netMu_);
    auto opened = bind_->Open(port_);
    if (!opened) {
      port_ = 0;
      return opened.error();
    }
    // Keeps the port actually opened, which matters when port_ was 0 and the system chose one.
    port_ = opened->port;
    // The bind was just opened anew, so a mark set earlier has to be applied again.
    if (fwmark_ != 0) {
      if (Status st = bind_->SetMark(fwmark_); !st) {
        (void)bind_->Close();
        port_ = 0;
        return st;
      }
    }
    receivers = std::move(opened->receivers);
  }
  {
    std::shared_lock p(peersMu_);
    for (auto& [k, peer] : peers_) {
      std::lock_guard e(peer->endpointMu);
      peer->clearSrcOnTx = true;
    }
  }
  for (size_t i = 0; i < receivers.size(); ++i) {
    // The name follows the position: a single receiver is "v4", and of two the second is "v6".
    std::string family = receivers.size() == 1 ? "v4" : (i == 0 ? "v4" : "v6");
    receivers_.push_back(NamedThread("awg-udp-recv-" + family, [this, family, r = std::move(receivers[i])] {
      routineReceiveIncoming(family, r);
    }));
  }
  log_.Verbosef("UDP bind has been updated");
  return OK();
}

Status Device::BindClose() {
  std::lock_guard u(bindUpdateMu_);
  bindCloseLocked();
  return OK();
}

// The caller holds bindUpdateMu_ and must not be a receiver thread, since it would wait for
// itself.
void Device::bindCloseLocked() {
  {
    std::unique_lock n(netMu_);
    (void)bind_->Close();
  }
  // Joined after netMu_ is released, so a receiver waiting for that lock can still finish.
  for (auto& t : receivers_) {
    if (t.joinable()) t.join();
  }
  receivers_.clear();
}

Status Device::BindSetMark(uint32_t mark) {
  std::lock_guard u(bindUpdateMu_);
  {
    std::unique_lock n(netMu_);
    if (fwmark_ == mark) return OK();
    // Kept even while the device is down; bindUpdateLocked applies it when the bind next opens.
    fwmark_ = mark;
    if (State() == DeviceState::Up) {
      if (Status st = bind_->SetMark(mark); !st) return st;
    }
  }
  std::shared_lock p(peersMu_);
  for (auto& [k, peer] : peers_) {
    std::lock_guard e(peer->endpointMu);
    peer->clearSrcOnTx = true;
  }
  return OK();
}

uint16_t Device::ListenPort() const {
  std::shared_lock n(netMu_);
  return port_;
}

size_t Device::BatchSize() const { return std::max(bind_->BatchSize(), tun_->BatchSize()); }

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) const {
  std::shared_lock l(peersMu_);
  auto it = peers_.find(pk);
  return it == peers_.end() ? nullptr : it->second;
}

Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (IsClosed()) return Error("device closed");
  // Held until the peer is in the map, so setPrivateKey cannot change the key between the
  // precomputation and the insertion. setPrivateKey takes the two locks in the same order.
  std::shared_lock id(identityMu_);
  std::unique_lock l(peersMu_);
  if (peers_.size() >= static_cast<size_t>(kMaxPeers)) return Error("too many peers");
  if (peers_.count(pk)) return Error("adding existing peer");
  auto peer = std::make_shared<Peer>(*this, pk);
  if (!IsZero(privateKey_)) {
    Key ss{};
    // If the exchange fails the peer is still added, only without a precomputed secret.
    if (crypto::X25519(ss, privateKey_, pk)) peer->handshake.precomputedStaticStatic = ss;
  }
  peers_.emplace(pk, peer);
  return peer;
}

// The caller holds peersMu_ exclusively and passes its own shared_ptr, not the one in the map,
// because erase destroys that one. The routes go first, so no new packet is matched to a peer that
// is stopping.
void Device::removePeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips_.RemoveByPeer(peer.get());
  peer->Stop();
  peers_.erase(peer->PublicKey());
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::unique_lock l(peersMu_);
  auto it = peers_.find(pk);
  if (it == peers_.end()) return;
  auto peer = it->second;
  removePeerLocked(peer);
}

void Device::RemoveAllPeers() {
  std::unique_lock l(peersMu_);
  std::vector<std::shared_ptr<Peer>> all;
  // Collected first, because removePeerLocked erases from the map this loop walks.
  for (auto& [k, p] : peers_) all.push_back(p);
  for (auto& p : all) removePeerLocked(p);
}

size_t Device::PeerCount() const {
  std::shared_lock l(peersMu_);
  return peers_.size();
}

void Device::setPrivateKey(const NoisePrivateKey& sk) {
  std::unique_lock id(identityMu_);
  // Setting the same key again keeps the current sessions.
  if (KeyEqual(sk, privateKey_)) return;
  // Exclusive until the end, so no peer can be added or removed between the key change and the
  // update of the per-peer secrets.
  std::unique_lock l(peersMu_);
  const NoisePublicKey pk = IsZero(sk) ? NoisePublicKey{} : crypto::X25519Base(sk);
  // A peer with our own public key would be talking to itself.
  std::vector<std::shared_ptr<Peer>> drop;
  for (auto& [k, p] : peers_) {
    if (!IsZero(sk) && KeyEqual(k, pk)) drop.push_back(p);
  }
  for (auto& p : drop) removePeerLocked(p);
  privateKey_ = sk;
  publicKey_ = pk;
  // Incoming MACs are keyed by our public key, so the checker has to follow the change.
  cookieChecker_.Init(pk);
  for (auto& [k, p] : peers_) {
    {
      std::lock_guard h(p->handshakeMu);
      Key ss{};
      if (!IsZero(sk) && crypto::X25519(ss, sk, k)) {
        p->handshake.precomputedStaticStatic = ss;
      } else {
        p->handshake.precomputedStaticStatic = Key{};
      }
      Wipe(ss.data(), 32);
    }
    // Sessions made under the old key are expired once the new static secret is in place.
    p->ExpireCurrentKeypairs();
  }
}

void Device::routineReadFromTUN() {
  log_.Verbosef("Routine: TUN reader - started");
  const size_t batch = std::max<size_t>(1, tun_->BatchSize());
  BufferStock stock(pool_);
  MessageBuffers bufs(batch);
  for (auto& b : bufs) b = stock.Get();
  std::vector<std::span<uint8_t>> spans(batch);
  std::vector<size_t> sizes(batch);
  // Room for the transport header in front and the tag (and S4) behind.
  const size_t capacity = kMessageTransportHeaderSize + kMaxContentSize;
  std::vector<std::pair<std::shared_ptr<Peer>, std::vector<PacketRef>>> perPeer;
  // Remembers a missing route as well as a found one, so a run of unroutable packets also costs
  // one lookup.
  LookupCache<std::shared_ptr<Peer>> route;

  for (;;) {
    // Read no faster than the encryption workers seal.
    if (!inlineCrypto_) encryptionQueue_.WaitBelow(jobsInFlight_);
    // Rebuilt on each turn, because buffers handed to a peer were replaced by others.
    for (size_t i = 0; i < batch; ++i) spans[i] = std::span<uint8_t>(bufs[i]->data().data(), capacity);
    // Packets are placed after a gap of one transport header, so the header can later be written
    // in front without moving the data.
    auto n = tun_->Read(spans, sizes, kMessageTransportHeaderSize);
    // Created after Read returns, so a reader that is only waiting for packets does not keep
    // WaitIdle from finishing.
    const workScope work(*this);
    if (!n) {
      // Only this batch is lost; any other read error ends the routine.
      if (tun::IsTooManySegments(n.error())) {
        log_.Errorf("Dropped some packets from multi-segment read: {}", n.error().Text());
        continue;
      }
      if (!IsClosed()) {
        if (!tun::IsClosed(n.error())) log_.Errorf("Failed to read packet from TUN device: {}", n.error().Text());
        std::lock_guard l(closerMu_);
        // Close joins this thread, so it has to run on another one. closerMu_ and the joinable
        // check keep a second from being started.
        if (!closer_.joinable()) closer_ = std::thread([this] { Close(); });
      }
      break;
    }
    for (size_t i = 0; i < *n; ++i) {
      const size_t len = sizes[i];
      const uint8_t* pkt = bufs[i]->data().data() + kMessageTransportHeaderSize;
      std::span<const uint8_t> dst;
      // The high half of the first byte is the IP version: 0x45 gives 4. The length checks cover
      // the smallest header, 20 or 40 bytes, so the destination is inside the packet.
      if (len >= 20 && (pkt[0] >> 4) == 4) {
        dst = std::span<const uint8_t>(pkt + 16, 4);
      } else if (len >= 40 && (pkt[0] >> 4) == 6) {
        dst = std::span<const uint8_t>(pkt + 24, 16);
      } else {
        log_.Verbosef("Received packet with unknown IP version");
        // The buffer stays in bufs[i] and is filled again by the next read.
        continue;
      }
      const std::shared_ptr<Peer>& peer = route.Get(dst, [&](auto a) { return allowedips_.Lookup(a); });
      if (!peer || !peer->IsRunning()) continue;
      // A linear search is enough, as a batch holds few distinct peers. Appending keeps each
      // peer's packets in the order they were read.
      auto it = std::find_if(perPeer.begin(), perPeer.end(), [&](auto& e) { return e.first == peer; });
      if (it == perPeer.end()) {
        perPeer.emplace_back(peer, std::vector<PacketRef>{});
        it = perPeer.end() - 1;
      }
      it->second.push_back(PacketRef{std::move(bufs[i]), kMessageTransportHeaderSize, len});
      // The move left bufs[i] empty, and the next turn dereferences it, so it must be refilled
      // here.
      bufs[i] = stock.Get();
    }
    // A full read (as much as the device hands over at once): more packets
    // are likely waiting in it.
    const bool backlog = *n >= std::min(batch, tun_->BatchSize());
    for (auto& [peer, packets] : perPeer) {
      peer->StagePackets(std::move(packets));
      sendStaged(peer, backlog);
    }
    // Together with Clear this releases the peer references before Read blocks again, so a removed
    // peer is not kept alive by an idle reader.
    perPeer.clear();
    route.Clear();
  }
  pool_.PutAll(bufs);
  log_.Verbosef("Routine: TUN reader - stopped");
}

void Device::routineTUNEventReader() {
  log_.Verbosef("Routine: event worker - started");
  for (;;) {
    auto ev = tun_->NextEvent();
    if (!ev) break;
    // The value is a set of flags, so one event can report an MTU change and an up or down request
    // together.
    if (*ev & tun::EventMTUUpdate) {
      auto mtu = tun_->MTU();
      if (!mtu) {
        log_.Errorf("Failed to load updated MTU of device: {}", mtu.error().Text());
      } else if (*mtu < 0) {
        log_.Errorf("MTU not updated to negative value: {}", *mtu);
      } else {
        int value = *mtu;
        std::string tooLarge;
        if (value > kMaxContentSize) {
          tooLarge = fmt::format(" (too large, capped at {})", kMaxContentSize);
          value = kMaxContentSize;
        }
        // exchange returns the previous value, so only a real change is logged.
        if (mtu_.exchange(value) != value) log_.Verbosef("MTU updated: {}{}", value, tooLarge);
      }
    }
    if (*ev & tun::EventUp) {
      log_.Verbosef("Interface up requested");
      (void)Up();
    }
    if (*ev & tun::EventDown) {
      log_.Verbosef("Interface down requested");
      (void)Down();
    }
  }
  log_.Verbosef("Routine: event worker - stopped");
}

}  // namespace tavrio::device
