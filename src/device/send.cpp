// The send side: handshake messages (with junk and special datagrams in
// front of initiations), cookie replies and transport messages.
#include <cstring>

#include "crypto/aead.h"
#include "device/constants.h"
#include "device/device.h"
#include "device/obfs/limits.h"
#include "device/peer.h"

namespace tavrio::device {

// The endpoint is copied under its lock, so a slow send does not keep the receive side from
// updating it. txBytes grows only when the send succeeds, by the sizes before Salamander wrapping.
Status Device::sendBuffers(const std::shared_ptr<Peer>& peer, std::span<const std::span<const uint8_t>> bufs) {
  conn::Endpoint ep;
  {
    std::lock_guard l(peer->endpointMu);
    if (!peer->endpoint.IsValid()) return Error("no known endpoint for peer");
    if (peer->clearSrcOnTx) {
      peer->endpoint.ClearSrc();
      peer->clearSrcOnTx = false;
    }
    ep = peer->endpoint;
  }
  uint64_t total = 0;
  for (auto b : bufs) total += b.size();
  const auto salamander = salamander_.Get();
  Status st;
  if (salamander.enabled) {
    // Wrapped datagrams live in this thread's arena until the send returns.
    thread_local std::vector<uint8_t> arena;
    thread_local std::vector<std::span<const uint8_t>> spans;
    if (auto w = salamander_.ObfuscateBuffers(bufs, arena, spans); !w) return w.error();
    st = bind_->Send(spans, ep);
  } else {
    st = bind_->Send(bufs, ep);
  }
  if (st) peer->txBytes += total;
  return st;
}

void Device::SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool isRetry) {
  if (!isRetry) peer->handshakeAttempts = 0;
  {
    std::lock_guard l(peer->handshakeMu);
    const int64_t now = clock_->Now();
    // Test and stamp happen under one lock, so when several threads ask at once, one sends and the
    // others return. Callers can therefore ask freely without checking kRekeyTimeout themselves.
    if (now - peer->handshake.lastSentHandshake < kRekeyTimeout) return;
    peer->handshake.lastSentHandshake = now;
  }
  log_.Verbosef("{} - Sending handshake initiation", peer->String());

  auto msg = createMessageInitiation(peer);
  if (!msg) {
    log_.Errorf("{} - Failed to create initiation message: {}", peer->String(), msg.error().Text());
    return;
  }
  const auto awg = awg_.load();
  if (auto t = awg->headers[0].Generate(); t) {
    msg->type = *t;
  } else {
    log_.Errorf("{} - Failed to create initiation message: {}", peer->String(), t.error().Text());
    return;
  }
  uint8_t packet[kMessageInitiationSize];
  msg->Marshal(packet);
  // The MACs cover the type field, so they come after the generated header value is in place.
  peer->cookieGenerator.AddMacs(packet);
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketSent();
  // Armed before sending: the response may be processed before this thread
  // gets past the send, and completing the handshake disarms it.
  peer->TimersHandshakeInitiated();

  auto batch = obfs::BuildInitiationBatch(packet, awg->ipackets, awg->junk, awg->paddings[0]);
  Status st = batch ? Status() : Status(batch.error());
  if (batch) {
    std::vector<std::span<const uint8_t>> spans(batch->begin(), batch->end());
    st = sendBuffers(peer, spans);
  }
  if (!st) log_.Errorf("{} - Failed to send handshake initiation: {}", peer->String(), st.error().Text());
}

void Device::sendHandshakeResponse(const std::shared_ptr<Peer>& peer) {
  {
    std::lock_guard l(peer->handshakeMu);
    // Answering counts as a handshake sent, so this side does not start its own initiation within
    // kRekeyTimeout.
    peer->handshake.lastSentHandshake = clock_->Now();
  }
  log_.Verbosef("{} - Sending handshake response", peer->String());
  auto msg = createMessageResponse(peer);
  if (!msg) {
    log_.Errorf("{} - Failed to create response message: {}", peer->String(), msg.error().Text());
    return;
  }
  const auto awg = awg_.load();
  auto t = awg->headers[1].Generate();
  if (!t) {
    log_.Errorf("{} - Failed to create response message: {}", peer->String(), t.error().Text());
    return;
  }
  msg->type = *t;
  uint8_t packet[kMessageResponseSize];
  msg->Marshal(packet);
  peer->cookieGenerator.AddMacs(packet);

  // The keys are derived before the response leaves, because the initiator may use the session as
  // soon as it arrives.
  if (Status st = beginSymmetricSession(peer); !st) {
    log_.Errorf("{} - Failed to derive keypair: {}", peer->String(), st.error().Text());
    return;
  }
  peer->TimersSessionDerived();
  peer->TimersAnyAuthenticatedPacketTraversal();
  peer->TimersAnyAuthenticatedPacketSent();

  auto datagram = obfs::WithRandomPrefix(packet, static_cast<size_t>(awg->paddings[1]));
  Status st = datagram ? Status() : Status(datagram.error());
  if (datagram) {
    std::span<const uint8_t> one(*datagram);
    st = sendBuffers(peer, std::span(&one, 1));
  }
  if (!st) log_.Errorf("{} - Failed to send handshake response: {}", peer->String(), st.error().Text());
}

// Answers to the datagram's source address and not through a peer, since the message has been
// matched to none. The sender's index at byte 4 goes into the reply so that the other side can
// find its handshake.
void Device::sendHandshakeCookie(const HandshakeElement& elem) {
  log_.Verbosef("Sending cookie response for denied handshake message for {}", elem.src.DstToString());
  const uint32_t sender = GetLE32(elem.msg.data() + 4);
  const std::vector<uint8_t> src = elem.src.DstToBytes();
  MessageCookieReply reply = cookieChecker_.CreateReply(elem.msg, sender, src);
  const auto awg = awg_.load();
  auto t = awg->headers[2].Generate();
  if (!t) return;
  reply.type = *t;
  uint8_t packet[kMessageCookieReplySize];
  reply.Marshal(packet);
  auto datagram = obfs::WithRandomPrefix(packet, static_cast<size_t>(awg->paddings[2]));
  if (!datagram) return;
  std::span<const uint8_t> one(*datagram);
  std::vector<uint8_t> arena;
  std::vector<std::span<const uint8_t>> spans;
  if (!salamander_.ObfuscateBuffers(std::span(&one, 1), arena, spans)) return;
  (void)bind_->Send(spans, elem.src);
}

// An empty packet is staged only when nothing waits, because a waiting packet shows liveness as
// well. Without a usable session it stays staged and sendStaged asks for a handshake.
void Device::SendKeepalive(const std::shared_ptr<Peer>& peer) {
  bool empty;
  {
    std::lock_guard l(peer->stagedMu);
    empty = peer->staged.empty();
  }
  if (empty && peer->IsRunning()) {
    std::vector<PacketRef> one;
    one.push_back(PacketRef{pool_.Get(), kMessageTransportHeaderSize, 0});
    peer->StagePackets(std::move(one));
  }
  SendStagedPackets(peer);
}

// Builds the message around a packet that already lies right behind the header, and returns its
// size on the wire, or 0 when it does not fit the buffer or the prefix fails; finishOutbound then
// leaves it out.
size_t Device::sealTransport(uint8_t* buf, size_t packetLen, Keypair& kp, uint64_t nonce, const AwgSettings& awg) {
  // Pad to a multiple of 16 without exceeding the MTU; a packet longer than
  // the MTU counts modulo the MTU.
  const int mtu = mtu_.load();
  // With an MTU of 1420: 100 bytes grow to 112; 1415 would grow to 1424 and stop at 1420; 2900
  // count as 60, round to 64 and give 2904. With an MTU of 0 the size is just rounded up.
  size_t lastUnit = packetLen;
  if (mtu > 0 && lastUnit > static_cast<size_t>(mtu)) lastUnit %= static_cast<size_t>(mtu);
  size_t padded = (lastUnit + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu > 0 && padded > static_cast<size_t>(mtu)) padded = static_cast<size_t>(mtu);
  const size_t plain = packetLen + (padded > lastUnit ? padded - lastUnit : 0);
  const size_t s4 = static_cast<size_t>(awg.paddings[3]);
  const size_t total = kMessageTransportHeaderSize + plain + crypto::kAeadTagSize;
  if (total + (total == kMessageKeepaliveSize ? 0 : s4) > kMaxMessageSize) return 0;

  // Buffers are reused, so the padding is zeroed; otherwise bytes of an earlier packet could be
  // sent along.
  std::memset(buf + kMessageTransportHeaderSize + packetLen, 0, plain - packetLen);
  auto type = awg.headers[3].Generate();
  PutLE32(buf, type ? *type : kMessageTransportType);
  PutLE32(buf + 4, kp.remoteIndex);
  PutLE64(buf + 8, nonce);
  crypto::SealTransport(buf + kMessageTransportHeaderSize, plain, kMaxMessageSize - kMessageTransportHeaderSize,
                        kp.send.data(), nonce);
  // Done after sealing, as the prefix lies outside the encrypted message: with a total of 128 and
  // S4 of 20 the message starts at byte 20 and 148 bytes are sent.
  if (total != kMessageKeepaliveSize && s4 > 0) {
    if (!obfs::ShiftWithRandomPrefix(std::span<uint8_t>(buf, kMaxMessageSize), total, s4)) return 0;
    return total + s4;
  }
  return total;
}

void Device::SendStagedPackets(const std::shared_ptr<Peer>& peer) { sendStaged(peer, false); }

// Takes everything staged and gives it to sealing, or puts it back when no usable session exists.
// The send lock is held from taking the batches to queueing the job, so two callers cannot mix up
// packets and counters.
void Device::sendStaged(const std::shared_ptr<Peer>& peer, bool backlog) {
  bool needHandshake = false;
  {
    std::lock_guard sendLock(peer->sendMu);
    std::deque<std::vector<PacketRef>> batches;
    {
      std::lock_guard l(peer->stagedMu);
      batches.swap(peer->staged);
    }
    if (batches.empty()) return;
    if (!peer->IsRunning()) {
      for (auto& b : batches)
        for (auto& p : b) pool_.Put(std::move(p.buf));
      return;
    }
    std::shared_ptr<Keypair> kp = peer->CurrentKeypair();
    const bool usable = kp && kp->sendNonce.load() < kRejectAfterMessages &&
                        clock_->Now() - kp->created < kRejectAfterTime;
    if (!usable) {
      // Keep the packets for after the handshake.
      std::lock_guard l(peer->stagedMu);
      // Put back from the last to the first, in front of what was staged meanwhile: A and B with a
      // newer C give A, B, C.
      while (!batches.empty()) {
        peer->staged.push_front(std::move(batches.back()));
        batches.pop_back();
      }
      while (peer->staged.size() > static_cast<size_t>(kQueueStagedSize)) {
        for (auto& p : peer->staged.front()) pool_.Put(std::move(p.buf));
        peer->staged.pop_front();
      }
      needHandshake = true;
    } else {
      auto job = std::make_shared<OutboundJob>();
      job->peer = peer;
      job->keypair = kp;
      job->awg = awg_.load();
      for (auto& batch : batches) {
        for (auto& p : batch) {
          // fetch_add hands out a counter once; a repeated one would reuse an AEAD nonce under the
          // same key.
          const uint64_t nonce = kp->sendNonce.fetch_add(1);
          if (nonce >= kRejectAfterMessages) {
            // Past the limit the packet is dropped and the counter set back to the limit, which
            // keeps the session marked as used up.
            kp->sendNonce.store(kRejectAfterMessages);
            pool_.Put(std::move(p.buf));
            needHandshake = true;
            continue;
          }
          job->packets.push_back(OutboundJob::Packet{std::move(p), nonce, 0});
        }
      }
      if (!job->packets.empty()) {
        if (inlineCrypto_) {
          sealJob(*job);
          finishOutbound(*job);
        } else {
          // Queued while the send lock is held, so the peer's sequence is in
          // counter order.
          submitOutbound(job, backlog);
        }
      }
    }
  }
  if (needHandshake) SendHandshakeInitiation(peer, false);
}

// Encrypts in place with the counters given out by sendStaged. It sends nothing and changes no
// peer state, so jobs can be sealed in parallel.
void Device::sealJob(OutboundJob& job) {
  for (size_t i = 0; i < job.packets.size(); ++i) {
    OutboundJob::Packet& p = job.packets[i];
    if (i + 1 < job.packets.size()) job.packets[i + 1].ref.buf->Prefetch();
    uint8_t* buf = p.ref.buf->data().data();
    // A packet at another offset is moved, because sealTransport writes the header directly in
    // front of the payload.
    if (p.ref.offset != kMessageTransportHeaderSize) {
      std::memmove(buf + kMessageTransportHeaderSize, buf + p.ref.offset, p.ref.size);
    }
    p.sealed = sealTransport(buf, p.ref.size, *job.keypair, p.nonce, *job.awg);
  }
}

// The ordered half of sending, run per peer in counter order. Packets that could not be sealed are
// skipped, but their buffers go back to the pool with the rest.
void Device::finishOutbound(OutboundJob& job) {
  const std::shared_ptr<Peer>& peer = job.peer;
  thread_local std::vector<std::span<const uint8_t>> out;
  out.clear();
  bool anyData = false;
  for (auto& p : job.packets) {
    if (p.sealed == 0) continue;
    if (p.ref.size > 0) anyData = true;
    // A keepalive is exactly 32 bytes and never carries a prefix; S4
    // shifted the others, so they start at the buffer's front.
    out.emplace_back(p.ref.buf->data().data(), p.sealed);
  }
  // The peer may have been stopped since the job was queued. The timers run even if the send
  // fails, while a key refresh follows only a successful one.
  if (!out.empty() && peer->IsRunning()) {
    Status st = sendBuffers(peer, out);
    if (!st) log_.Errorf("{} - Failed to send data packets: {}", peer->String(), st.error().Text());
    peer->TimersAnyAuthenticatedPacketTraversal();
    peer->TimersAnyAuthenticatedPacketSent();
    if (anyData) peer->TimersDataSent();
    if (st) keepKeyFreshSending(peer);
  }
  // The spans are dropped before the buffers they point into return to the pool.
  out.clear();
  thread_local MessageBuffers sent;
  for (auto& p : job.packets) sent.push_back(std::move(p.ref.buf));
  pool_.PutAll(sent);
  job.packets.clear();
}

void Device::submitOutbound(const std::shared_ptr<OutboundJob>& job, bool backlog) {
  // Entering the sequence first fixes the job's place on the wire, whichever thread seals it.
  job->peer->outbound.Push(job);
  workBegin();  // ended once the job is sent
  // Waking a worker costs more than sealing a packet or two, and adds to
  // the latency of interactive traffic; handing a job over pays off only
  // while this thread has more to read (crypto_jobs.h). Other jobs are
  // sealed here, still in sequence behind what the workers hold.
  if (handOver(backlog, job->packets.size()) && encryptionQueue_.Push(job)) return;
  sealJob(*job);
  job->done.store(true, std::memory_order_release);
  job->peer->outbound.Drain([this](OutboundJob& j) {
    finishOutbound(j);
    workEnd();
  });
}

void Device::routineEncryption(int id) {
  log_.Verbosef("Routine: encryption worker {} - started", id);
  while (std::shared_ptr<OutboundJob> job = encryptionQueue_.Pop()) {
    sealJob(*job);
    // The job is given up before draining, so this copy keeps the peer and its sequence alive.
    std::shared_ptr<Peer> peer = job->peer;
    job->done.store(true, std::memory_order_release);
    job.reset();
    peer->outbound.Drain([this](OutboundJob& j) {
      finishOutbound(j);
      workEnd();
    });
  }
  log_.Verbosef("Routine: encryption worker {} - stopped", id);
}

void Device::keepKeyFreshSending(const std::shared_ptr<Peer>& peer) {
  std::shared_ptr<Keypair> kp = peer->CurrentKeypair();
  if (!kp) return;
  const uint64_t nonce = kp->sendNonce.load();
  // Either side renews after too many messages, but only the initiator by age, so that both do not
  // start a handshake at the same time.
  if (nonce > kRekeyAfterMessages || (kp->isInitiator && clock_->Now() - kp->created > kRekeyAfterTime)) {
    SendHandshakeInitiation(peer, false);
  }
}

void Device::keepKeyFreshReceiving(const std::shared_ptr<Peer>& peer) {
  if (peer->sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> kp = peer->CurrentKeypair();
  // The margin leaves room for a keepalive timeout and a handshake timeout before the key is
  // refused at kRejectAfterTime. Setting the flag stops later batches from asking again.
  if (kp && kp->isInitiator && clock_->Now() - kp->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    peer->sentLastMinuteHandshake = true;
    SendHandshakeInitiation(peer, false);
  }
}

}  // namespace tavrio::device
