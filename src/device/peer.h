// A remote party of the device: its handshake, sessions, endpoint, timers,
// counters and the packets staged while no session exists.
//
// Peers are created and removed by the Device (NewPeer/RemovePeer, usually
// through the configuration interface) and shared by the worker threads;
// all state below is guarded as noted. Lock order inside a peer:
// handshakeMu, then keypairsMu / endpointMu; sendMu is taken before
// keypairsMu and never while holding handshakeMu.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timer.h"
#include "conn/endpoint.h"
#include "device/cookie_generator.h"
#include "device/crypto_jobs.h"
#include "device/handshake.h"
#include "device/keypair.h"
#include "device/keys.h"
#include "device/message_buffer.h"

namespace tavrio::device {

class Device;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(Device& device, const NoisePublicKey& pk);
  ~Peer();

  // "peer(ABCD…WXYZ)": the public key shortened, for log lines.
  std::string String() const;
  const NoisePublicKey& PublicKey() const { return publicKey_; }
  bool IsRunning() const { return isRunning.load(); }

  // Start: marks the peer running and arms nothing yet; the next packet or
  // keepalive starts a handshake. Stop: disarms the timers, drops staged
  // packets and forgets handshake and keys.
  void Start();
  void Stop();

  // Sessions.
  std::shared_ptr<Keypair> CurrentKeypair();
  // Promotes `next` to current when the peer used it first; true if it did.
  bool ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp);
  // Makes every session of the peer unusable for sending.
  void ExpireCurrentKeypairs();
  // Drops handshake and sessions and their indices.
  void ZeroAndFlushAll();

  // Endpoint.
  void SetEndpointFromPacket(const conn::Endpoint& ep);
  bool HasEndpoint();

  // Staged packets (oldest batch dropped beyond kQueueStagedSize batches).
  void StagePackets(std::vector<PacketRef> batch);
  void FlushStagedPackets();

  // Timer events.
  void TimersDataSent();
  void TimersDataReceived();
  void TimersAnyAuthenticatedPacketSent();
  void TimersAnyAuthenticatedPacketReceived();
  void TimersHandshakeInitiated();
  void TimersHandshakeComplete();
  void TimersSessionDerived();
  void TimersAnyAuthenticatedPacketTraversal();
  bool TimersActive() const;

  Device& device;

  std::mutex handshakeMu;
  Handshake handshake;

  std::mutex keypairsMu;
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex endpointMu;
  conn::Endpoint endpoint;
  bool clearSrcOnTx = false;
  bool disableRoaming = false;

  std::atomic<uint64_t> txBytes{0};
  std::atomic<uint64_t> rxBytes{0};
  std::atomic<int64_t> lastHandshakeNano{0};  // wall clock, 0 = never
  std::atomic<uint32_t> persistentKeepaliveInterval{0};
  std::atomic<bool> isRunning{false};

  CookieGenerator cookieGenerator;

  // Serialises counter assignment and the hand-over of transport messages
  // to sealing (and, without crypto workers, sealing and sending).
  std::mutex sendMu;
  std::mutex stagedMu;
  std::deque<std::vector<PacketRef>> staged;

  // Batches between the crypto workers and the wire (or the TUN device), in
  // counter order (send) and arrival order (receive).
  JobSequence<OutboundJob> outbound;
  JobSequence<InboundJob> inbound;

  std::atomic<int> handshakeAttempts{0};
  std::atomic<bool> needAnotherKeepalive{false};
  std::atomic<bool> sentLastMinuteHandshake{false};

 private:
  friend class Device;
  void expiredRetransmitHandshake();
  void expiredSendKeepalive();
  void expiredNewHandshake();
  void expiredZeroKeyMaterial();
  void expiredPersistentKeepalive();

  NoisePublicKey publicKey_;
  // Declared last: destroyed first, so no callback runs on a half-destroyed peer.
  std::unique_ptr<Timer> retransmitHandshake_, sendKeepalive_, newHandshake_, zeroKeyMaterial_,
      persistentKeepalive_;
};

}  // namespace tavrio::device
