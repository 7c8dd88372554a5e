// The receive side: datagrams from the bind are unwrapped, classified and
// either queued for the handshake workers or decrypted in place and written
// to the TUN device.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "crypto/aead.h"
#include "device/constants.h"
#include "device/device.h"
#include "device/peer.h"
#include "tun/offload/coalescer.h"

namespace tavrio::device {
namespace {
constexpr size_t kIPv4HeaderSize = 20;
constexpr size_t kIPv6HeaderSize = 40;

// The IP packet an opened message carries (the rest of its plaintext is
// padding): its version, length and source address. Length 0 when the
// plaintext holds no IPv4 or IPv6 packet that fits it.
struct InnerPacket {
  uint8_t version = 0;
  size_t len = 0;
  std::span<const uint8_t> src;
};

// Reads the length from the IP header, because the plaintext may end in padding. IPv4 stores the
// length of the whole packet: bytes 0x05 0xDC give 1500. IPv6 stores the length behind the fixed
// header: 1240 gives 1280.
InnerPacket innerPacket(const uint8_t* content, size_t plain) {
  InnerPacket p;
  if (plain == 0) return p;
  p.version = content[0] >> 4;
  size_t header = 0;
  if (p.version == 4 && plain >= kIPv4HeaderSize) {
    header = kIPv4HeaderSize;
    p.len = size_t{content[2]} << 8 | content[3];
    p.src = std::span<const uint8_t>(content + 12, 4);
  } else if (p.version == 6 && plain >= kIPv6HeaderSize) {
    header = kIPv6HeaderSize;
    p.len = (size_t{content[4]} << 8 | content[5]) + kIPv6HeaderSize;
    p.src = std::span<const uint8_t>(content + 8, 16);
  }
  // A length that exceeds the plaintext or is shorter than its own header becomes 0, so callers
  // test one value and can then read len bytes.
  if (p.len > plain || p.len < header) p.len = 0;
  return p;
}
}  // namespace

// Handshake messages go to hsQueue_; transport messages gather in `rx` and are settled by
// finishReceiveBatch before the next read. The loop ends when the bind is closed or on a lasting
// error.
void Device::routineReceiveIncoming(const std::string& family, const conn::ReceiveFunc& recv) {
  log_.Verbosef("Routine: receive incoming {} - started", family);
  const size_t batch = std::max<size_t>(1, bind_->BatchSize());
  BufferStock stock(pool_);
  MessageBuffers bufs(batch);
  for (auto& b : bufs) b = stock.Get();
  std::vector<std::span<uint8_t>> spans(batch);
  std::vector<size_t> sizes(batch);
  std::vector<conn::Endpoint> eps(batch);
  ReceiveBatch rx;
  rx.stock = &stock;
  int failures = 0;

  for (;;) {
    // Take no more from the socket than the decryption workers open.
    if (!inlineCrypto_) decryptionQueue_.WaitBelow(jobsInFlight_);
    for (size_t i = 0; i < batch; ++i) spans[i] = std::span<uint8_t>(bufs[i]->data());
    auto n = recv(spans, sizes, eps);
    const workScope work(*this);
    if (!n) {
      if (conn::IsClosed(n.error())) break;
      log_.Verbosef("Failed to receive {} packet: {}", family, n.error().Text());
      // Nine temporary failures in a row are waited out, 333 ms each, about 3 seconds in all; the
      // tenth ends the loop. A successful read starts the count again.
      if (!conn::IsTemporary(n.error()) || ++failures >= 10) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(333));
      continue;
    }
    failures = 0;
    const auto awg = awg_.load();
    // Reset also clears the salamander snapshot and the backlog flag, so both are set after it.
    // One snapshot then serves the whole batch.
    rx.Reset(clock_->Now(), inlineCrypto_);
    rx.salamander = salamander_.Get();
    rx.backlog = *n == batch;
    for (size_t i = 0; i < *n; ++i) {
      HandshakeElement elem;
      if (!dispatchDatagram(sizes[i], eps[i], *awg, rx, bufs[i], elem)) continue;
      std::lock_guard l(hsMu_);
      if (hsClosed_ || hsQueue_.size() >= static_cast<size_t>(kQueueHandshakeSize)) continue;
      hsQueue_.push_back(std::move(elem));
      workBegin();  // ended by the worker that handles it
      hsCv_.notify_one();
    }
    finishReceiveBatch(rx);
  }
  rx.Reset(0, true);
  pool_.PutAll(bufs);
  log_.Verbosef("Routine: receive incoming {} - stopped", family);
}

// Forgets the lookups of the last round, so a removed session or a changed allowed address takes
// effect with the next batch. `held` and `stock` are left as they are.
void Device::ReceiveBatch::Reset(int64_t clockNow, bool inlineOpen) {
  tun.clear();
  tcpChecked.clear();
  touched.clear();
  jobs.clear();
  inlineCrypto = inlineOpen;
  backlog = false;
  lastIndex = 0;
  lastEntry = {};
  sources.Clear();
  now = clockNow;
  salamander = {};
}

// Returns true when `elem` holds a handshake message for the caller to queue or handle. False
// covers both dropped datagrams and transport messages, which handleTransport has dealt with;
// `buffer` may then be a different one.
bool Device::dispatchDatagram(size_t size, const conn::Endpoint& src, const AwgSettings& awg, ReceiveBatch& batch,
                              std::unique_ptr<MessageBuffer>& buffer, HandshakeElement& elem) {
  uint8_t* buf = buffer->data().data();
  auto inner = batch.salamander.Unwrap(std::span<uint8_t>(buf, size));
  if (!inner || *inner < kMinMessageSize) return false;
  size_t len = *inner;
  obfs::Classification c = obfs::DeterminePacketTypeAndPadding(std::span<const uint8_t>(buf, len),
                                                               obfs::MessageKind::None, awg.headers, awg.paddings);
  // Keepalives are sent without the S4 prefix, so with S4 > 0 the rule
  // above reads their type field at the wrong offset and would drop every
  // one of them. Accept a 32-byte message whose own type field is a
  // transport value; it still has to authenticate.
  if (c.kind == obfs::MessageKind::None && len == kMessageKeepaliveSize && awg.paddings[3] > 0 &&
      awg.headers[3].Contains(GetLE32(buf))) {
    c = obfs::Classification{obfs::MessageKind::Transport, 0};
  }
  if (c.kind == obfs::MessageKind::None) {
    log_.Verbosef("Received message with unknown type");
    return false;
  }
  // Later code reads fields at fixed offsets from the buffer's start, so the message is moved down
  // over its prefix: 120 bytes with a prefix of 24 become 96 bytes at offset 0.
  if (c.prefix > 0) {
    std::memmove(buf, buf + c.prefix, len - c.prefix);
    len -= c.prefix;
  }
  size_t want = 0;
  switch (c.kind) {
    case obfs::MessageKind::Initiation: want = kMessageInitiationSize; break;
    case obfs::MessageKind::Response: want = kMessageResponseSize; break;
    case obfs::MessageKind::CookieReply: want = kMessageCookieReplySize; break;
    case obfs::MessageKind::Transport:
      // The length is tested again because the prefix is gone now. openTransport and
      // deliverTransport subtract the header and tag sizes from it, which would wrap around on a
      // shorter message.
      if (len >= kMinMessageSize) handleTransport(buf, len, src, batch, buffer);
      return false;
    default: return false;
  }
  // Unmarshal is later given a bare pointer, so the exact size has to be settled here.
  if (len != want) return false;
  elem.msg.assign(buf, buf + len);
  elem.kind = static_cast<uint32_t>(c.kind);
  elem.src = src;
  return true;
}

void Device::ProcessDatagramForTest(std::span<const uint8_t> datagram, const conn::Endpoint& src) {
  std::unique_ptr<MessageBuffer> buffer = pool_.Get();
  const size_t size = std::min(datagram.size(), kMaxMessageSize);
  std::memcpy(buffer->data().data(), datagram.data(), size);
  ReceiveBatch batch;
  batch.Reset(clock_->Now(), true);
  batch.salamander = salamander_.Get();
  HandshakeElement elem;
  const auto awg = awg_.load();
  if (dispatchDatagram(size, src, *awg, batch, buffer, elem)) handleHandshake(elem);
  finishReceiveBatch(batch);
  pool_.Put(std::move(buffer));
}

void Device::handleTransport(uint8_t* buf, size_t len, const conn::Endpoint& src, ReceiveBatch& batch,
                             std::unique_ptr<MessageBuffer>& buffer) {
  const uint32_t receiver = GetLE32(buf + kMessageTransportOffsetReceiver);
  // Datagrams in a row often share a session, so the last lookup is reused. The second test covers
  // the state after Reset, where lastIndex 0 has no entry behind it.
  if (receiver != batch.lastIndex || !batch.lastEntry.keypair) {
    batch.lastEntry = indexTable_.Lookup(receiver);
    batch.lastIndex = receiver;
  }
  const IndexTable::Entry& entry = batch.lastEntry;
  if (!entry.keypair || !entry.peer) return;
  Keypair& kp = *entry.keypair;
  if (batch.now - kp.created >= kRejectAfterTime) return;
  const std::shared_ptr<Peer>& peer = entry.peer;
  if (!peer->IsRunning()) return;

  if (!batch.inlineCrypto) {
    // Opened by a decryption worker; the reader gets a new buffer.
    auto job = std::find_if(batch.jobs.begin(), batch.jobs.end(),
                            [&](const std::shared_ptr<InboundJob>& j) { return j->peer == peer; });
    // One job per peer and batch, with its messages in arrival order: datagrams from A, B, A, A, B
    // give a job of three for A and one of two for B.
    if (job == batch.jobs.end()) {
      batch.jobs.push_back(std::make_shared<InboundJob>());
      job = batch.jobs.end() - 1;
      (*job)->peer = peer;
    }
    (*job)->messages.push_back(InboundJob::Message{std::move(buffer), len, entry.keypair, src, false, false});
    buffer = batch.TakeBuffer(pool_);
    return;
  }
  // A message that fails authentication ends here, before it can affect the replay window,
  // endpoint, counters or timers.
  if (!openTransport(buf, len, kp)) return;
  if (deliverTransport(buf, len, peer, entry.keypair, src, checkOpened(buf, len), batch)) {
    // The buffer now belongs to the pending TUN batch; give the reader a new one.
    batch.held.push_back(std::move(buffer));
    buffer = batch.TakeBuffer(pool_);
  }
}

// Decrypts in place, with the counter from the header as nonce. It changes no replay state, so
// workers can open messages of one session in parallel; the counter check waits for
// deliverTransport.
bool Device::openTransport(uint8_t* buf, size_t len, Keypair& kp) {
  const uint64_t counter = GetLE64(buf + kMessageTransportOffsetCounter);
  uint8_t* content = buf + kMessageTransportOffsetContent;
  const size_t sealed = len - kMessageTransportOffsetContent;
  return crypto::OpenTransport(content, sealed, kMaxMessageSize - kMessageTransportOffsetContent, kp.receive.data(),
                               counter);
}

// False means that the checksum is not known to hold; the packet is still delivered. The message
// must have been opened, since the plaintext is read here.
bool Device::checkOpened(const uint8_t* buf, size_t len) const {
  if (!tun_->SumsTcpChecksums()) return false;
  const uint8_t* content = buf + kMessageTransportOffsetContent;
  const InnerPacket inner = innerPacket(content, len - kMessageTransportOffsetContent - crypto::kAeadTagSize);
  return inner.len > 0 && tun::offload::Coalescer::TcpChecksumHolds({content, inner.len});
}

bool Device::deliverTransport(uint8_t* buf, size_t len, const std::shared_ptr<Peer>& peer,
                              const std::shared_ptr<Keypair>& keypair, const conn::Endpoint& src, bool tcpChecked,
                              ReceiveBatch& batch) {
  const uint64_t counter = GetLE64(buf + kMessageTransportOffsetCounter);
  // Checked after authentication, because accepting a counter marks it as used. A repeated one is
  // refused here.
  if (!keypair->ValidateCounter(counter, kRejectAfterMessages)) return false;
  uint8_t* content = buf + kMessageTransportOffsetContent;
  const size_t plain = len - kMessageTransportOffsetContent - crypto::kAeadTagSize;

  // Authenticated: the session's bookkeeping is due, whatever the content.
  auto touch = std::find_if(batch.touched.begin(), batch.touched.end(),
                            [&](const ReceiveBatch::Touch& t) { return t.keypair == keypair; });
  if (touch == batch.touched.end()) {
    batch.touched.push_back(ReceiveBatch::Touch{peer, keypair, src, 0, 0});
    touch = batch.touched.end() - 1;
  } else {
    touch->src = src;
  }
  touch->bytes += plain + kMinMessageSize;

  if (plain == 0) {
    log_.Verbosef("{} - Receiving keepalive packet", peer->String());
    return false;
  }
  // Keepalives do not get this far, so they do not lead to TimersDataReceived and a keepalive in
  // answer. A packet refused below still counts.
  ++touch->dataPackets;

  const InnerPacket inner = innerPacket(content, plain);
  if (inner.len == 0) {
    log_.Verbosef("Packet with invalid IP version from {}", peer->String());
    return false;
  }
  // The inner source address must route back to the peer whose key opened the message; otherwise
  // one peer could send under another's address.
  if (batch.sources.Get(inner.src, [&](auto a) { return allowedips_.LookupRaw(a); }) != peer.get()) {
    if (inner.version == 4) {
      log_.Verbosef("IPv4 packet with disallowed source address from {}", peer->String());
    } else {
      log_.Verbosef("IPv6 packet with disallowed source address from {}", peer->String());
    }
    return false;
  }
  // The span keeps the transport header in front, and WriteChecked is told its size. Padding is
  // cut: a 60-byte packet in 64 bytes of plaintext gives the header plus 60.
  batch.tun.emplace_back(buf, kMessageTransportOffsetContent + inner.len);
  batch.tcpChecked.push_back(tcpChecked ? 1 : 0);
  return true;
}

// The ordered half of receiving, run from the peer's inbound sequence after openJob. Its batch
// holds no jobs, so finishReceiveBatch settles the sessions and writes to the TUN device without
// submitting anything again.
void Device::finishInbound(InboundJob& job) {
  thread_local ReceiveBatch rx;
  rx.Reset(clock_->Now(), true);
  for (size_t i = 0; i < job.messages.size(); ++i) {
    InboundJob::Message& m = job.messages[i];
    if (i + 1 < job.messages.size()) job.messages[i + 1].buf->Prefetch();
    if (m.opened && job.peer->IsRunning()) {
      (void)deliverTransport(m.buf->data().data(), m.len, job.peer, m.keypair, m.src, m.tcpChecked, rx);
    }
    // Delivered or not, the buffer goes back to the pool with the batch's.
    rx.held.push_back(std::move(m.buf));
  }
  job.messages.clear();
  finishReceiveBatch(rx);
}

void Device::openJob(InboundJob& job) {
  auto& msgs = job.messages;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (i + 1 < msgs.size()) msgs[i + 1].buf->Prefetch();
    uint8_t* buf = msgs[i].buf->data().data();
    msgs[i].opened = openTransport(buf, msgs[i].len, *msgs[i].keypair);
    msgs[i].tcpChecked = msgs[i].opened && checkOpened(buf, msgs[i].len);
  }
}

// The job enters the peer's sequence before any thread opens it, so delivery follows arrival order
// even when a later job is opened first.
void Device::submitInbound(const std::shared_ptr<InboundJob>& job, bool backlog) {
  job->peer->inbound.Push(job);
  workBegin();  // ended once the job is delivered
  if (handOver(backlog, job->messages.size()) && decryptionQueue_.Push(job)) return;
  openJob(*job);
  // Release order makes the results of openJob visible to a thread that reads `done` with acquire
  // order and delivers the job.
  job->done.store(true, std::memory_order_release);
  job->peer->inbound.Drain([this](InboundJob& j) {
    finishInbound(j);
    workEnd();
  });
}

void Device::routineDecryption(int id) {
  log_.Verbosef("Routine: decryption worker {} - started", id);
  while (std::shared_ptr<InboundJob> job = decryptionQueue_.Pop()) {
    openJob(*job);
    // Once `done` is set another thread may deliver the job, so the peer is copied first; the copy
    // also keeps the sequence alive while it is drained.
    std::shared_ptr<Peer> peer = job->peer;
    job->done.store(true, std::memory_order_release);
    job.reset();
    peer->inbound.Drain([this](InboundJob& j) {
      finishInbound(j);
      workEnd();
    });
  }
  log_.Verbosef("Routine: decryption worker {} - stopped", id);
}

void Device::finishReceiveBatch(ReceiveBatch& batch) {
  for (auto& job : batch.jobs) submitInbound(job, batch.backlog);
  batch.jobs.clear();
  // Per session, in the order the sessions first appeared: what a message
  // of it does to its peer, once for the whole batch.
  for (auto& t : batch.touched) {
    const std::shared_ptr<Peer>& peer = t.peer;
    // True when this is the peer's first use of a new session. It completes the handshake on this
    // side, so packets staged meanwhile can be sent.
    if (peer->ReceivedWithKeypair(t.keypair)) {
      peer->TimersHandshakeComplete();
      SendStagedPackets(peer);
    }
    keepKeyFreshReceiving(peer);
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(t.src);
    peer->rxBytes += t.bytes;
    // Data packets arm the keepalive timer; a second one while it is armed
    // asks for another keepalive. Two calls give exactly that.
    for (int i = 0; i < std::min(t.dataPackets, 2); ++i) peer->TimersDataReceived();
  }
  if (!batch.tun.empty()) {
    auto w = tun_->WriteChecked(batch.tun, kMessageTransportHeaderSize, batch.tcpChecked);
    if (!w && !IsClosed()) log_.Errorf("Failed to write packets to TUN device: {}", w.error().Text());
  }
  batch.tun.clear();
  batch.tcpChecked.clear();
  // After the write, because the spans in batch.tun point into these buffers.
  pool_.PutAll(batch.held);
  batch.touched.clear();
}

// Once the queue has reached its limit, the answer stays true until kUnderLoadAfterTime has passed
// without reaching it again, so it does not flicker with the queue length.
bool Device::isUnderLoad() {
  size_t queued;
  {
    std::lock_guard l(hsMu_);
    queued = hsQueue_.size();
  }
  const int64_t now = clock_->Now();
  if (queued >= static_cast<size_t>(kUnderLoadQueueSize)) {
    underLoadUntil_ = now + kUnderLoadAfterTime;
    return true;
  }
  return now < underLoadUntil_.load();
}

void Device::routineHandshake(int id) {
  log_.Verbosef("Routine: handshake worker {} - started", id);
  for (;;) {
    HandshakeElement elem;
    {
      std::unique_lock l(hsMu_);
      hsCv_.wait(l, [&] { return hsClosed_ || !hsQueue_.empty(); });
      // Closing does not discard what is queued: a worker leaves once the queue is empty, so
      // queued messages still get their workEnd.
      if (hsQueue_.empty()) break;
      elem = std::move(hsQueue_.front());
      hsQueue_.pop_front();
    }
    handleHandshake(elem);
    workEnd();
  }
  log_.Verbosef("Routine: handshake worker {} - stopped", id);
}

// Goes from cheap checks to costly ones: MAC1, then cookie and rate limit under load, and after
// those the handshake itself with its public-key operations.
void Device::handleHandshake(HandshakeElement& elem) {
  const std::string srcText = elem.src.DstToString();
  if (elem.kind == static_cast<uint32_t>(obfs::MessageKind::CookieReply)) {
    const MessageCookieReply reply = MessageCookieReply::Unmarshal(elem.msg.data());
    const IndexTable::Entry entry = indexTable_.Lookup(reply.receiver);
    if (!entry.peer || !entry.peer->IsRunning()) return;
    log_.Verbosef("Receiving cookie response from {}", srcText);
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) log_.Verbosef("Could not decrypt invalid cookie response");
    return;
  }
  if (elem.kind != static_cast<uint32_t>(obfs::MessageKind::Initiation) &&
      elem.kind != static_cast<uint32_t>(obfs::MessageKind::Response)) {
    log_.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }
  if (!cookieChecker_.CheckMAC1(elem.msg)) {
    log_.Verbosef("Received packet with invalid mac1");
    return;
  }
  if (isUnderLoad()) {
    const std::vector<uint8_t> src = elem.src.DstToBytes();
    // A valid MAC2 needs a cookie sent to this source address, which shows that the sender can
    // receive there. Without it, a cookie reply is the whole answer.
    if (!cookieChecker_.CheckMAC2(elem.msg, src)) {
      sendHandshakeCookie(elem);
      return;
    }
    const auto ip = elem.src.DstIP().Bytes();
    if (!rateLimiter_.Allow(ip)) return;
  }

  if (elem.kind == static_cast<uint32_t>(obfs::MessageKind::Initiation)) {
    MessageInitiation msg = MessageInitiation::Unmarshal(elem.msg.data());
    // On the wire the type field carries a magic-header value.
    msg.type = kMessageInitiationType;
    std::shared_ptr<Peer> peer = consumeMessageInitiation(msg);
    if (!peer) {
      log_.Verbosef("Received invalid initiation message from {}", srcText);
      return;
    }
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketReceived();
    // The endpoint is set before the response goes out, because sendBuffers sends to the peer's
    // stored endpoint.
    peer->SetEndpointFromPacket(elem.src);
    log_.Verbosef("{} - Received handshake initiation", peer->String());
    peer->rxBytes += elem.msg.size();
    sendHandshakeResponse(peer);
    return;
  }

  MessageResponse msg = MessageResponse::Unmarshal(elem.msg.data());
  msg.type = kMessageResponseType;
  std::shared_ptr<Peer> peer = consumeMessageResponse(msg);
  if (!peer) {
    log_.Verbosef("Received invalid response message from {}", srcText);
    return;
  }
  peer->SetEndpointFromPacket(elem.src);
  log_.Verbosef("{} - Received handshake response", peer->String());
  peer->rxBytes += elem.msg.size();
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketReceived();
  if (Status st = beginSymmetricSession(peer); !st) {
    log_.Errorf("{} - Failed to derive keypair: {}", peer->String(), st.error().Text());
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersHandshakeComplete();
  // Sends the staged packets, or an empty message if there are none. Either way the responder sees
  // the new session in use, which is what makes it switch to it.
  SendKeepalive(peer);
}

}  // namespace tavrio::device
