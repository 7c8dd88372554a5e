// The protocol device: one per running tunnel. It joins a TUN device (the
// local side), a UDP bind (the network side) and a set of peers, and speaks
// WireGuard (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) between them with the
// AmneziaWG obfuscation (magic headers, S1..S4 prefixes, junk and special
// datagrams) and the optional Salamander wrapper. With every AWG setting at
// its default the wire format is plain WireGuard.
//
// Usage (the tunnel service):
//
//   auto tun  = ...;                      // std::shared_ptr<tun::Device>
//   auto bind = conn::NewLinuxBind();     // std::shared_ptr<conn::Bind>
//   auto dev  = device::Device::NewDevice(tun, bind, device::NewLogger("..."));
//   if (auto st = dev->IpcSet(uapiText); !st) { ... st.error() carries ipc::IPCError ... }
//   (void)dev->Up();
//   ... serve dev->IpcHandle(conn) per accepted configuration connection ...
//   dev->Close();                         // or wait: dev->Wait()
//
// Configuration is only through the UAPI text (IpcSet/IpcGet and the stream
// protocol of IpcHandle). Every public operation is thread-safe. The device
// owns its worker threads; destroying it closes it. Lock order, outermost
// first: state, ipc, bind update, net, static identity, peers, a peer's
// handshake lock, a peer's endpoint lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/timer.h"
#include "conn/bind.h"
#include "device/allowedips.h"
#include "device/awg_settings.h"
#include "device/cookie_checker.h"
#include "device/crypto_jobs.h"
#include "device/indextable.h"
#include "device/keys.h"
#include "device/logger.h"
#include "device/message_buffer.h"
#include "device/messages.h"
#include "device/obfs/salamander_config.h"
#include "ipc/conn.h"
#include "ratelimiter/ratelimiter.h"
#include "tun/device.h"

namespace tavrio::device {

class Peer;
class Keypair;

enum class DeviceState : uint32_t { Down = 0, Up = 1, Closed = 2 };
const char* DeviceStateName(DeviceState s);  // "Down", "Up", "Closed"

class Device {
 public:
  struct Options {
    Clock* clock = nullptr;  // nullptr: SystemClock()
    int workers = 0;         // handshake, encryption and decryption workers each; 0: number of processors
    // Seal on the TUN reader and open on the receive threads instead of
    // handing batches to the crypto workers (the single-thread path, for
    // comparison and for machines with one processor).
    bool inlineCrypto = false;
    // Asked before a batch is handed to the workers: whether the system has
    // a processor to spare for them (platform::SpareProcessors). When all
    // are busy, the hand-over costs more than it saves. Null: as if one
    // always had.
    std::function<bool()> spareProcessors{};
  };

  // Creates a device in state "Down" and starts its workers (handshake,
  // encryption and decryption workers, TUN reader, TUN event reader). Reads the TUN MTU (1420 when it
  // cannot be read; capped at 1984).
  static std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                           Logger logger, Options opts);
  static std::unique_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind,
                                           Logger logger) {
    return NewDevice(std::move(tun), std::move(bind), std::move(logger), Options{});
  }
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // State changes. Up opens the bind on the configured port and starts the
  // peers; a bind failure is returned and the device stays "Down". Both are
  // ignored (with a log line) on a closed device.
  [[nodiscard]] Status Up();
  [[nodiscard]] Status Down();
  // Idempotent: closes the TUN device and the bind, removes every peer and
  // stops every worker. Safe to call from any thread.
  void Close();
  // Blocks until the device is closed.
  void Wait();
  // Blocks until every engine thread waits for input (the TUN reader and the
  // receivers between reads, the handshake workers on an empty queue) and no
  // timer is due at the clock's reading. With a ManualClock this is the
  // "processed" point for tests: what a thread does after an effect a test
  // can see (arming a timer after a send, say) is done when it returns.
  // Input handed over but not yet picked up (a datagram in a socket buffer,
  // a packet injected into a TUN queue) is not waited for.
  void WaitIdle();
  bool IsClosed() const;
  DeviceState State() const { return static_cast<DeviceState>(state_.load()); }

  // Configuration interface (UAPI). Errors carry ipc::IPCError with the
  // negative errno-style code.
  [[nodiscard]] Status IpcSetOperation(std::istream& in);
  [[nodiscard]] Status IpcSet(std::string_view text);
  [[nodiscard]] Status IpcGetOperation(std::ostream& out);
  [[nodiscard]] Result<std::string> IpcGet();
  // Serves get/set requests on one connection until it fails or closes.
  void IpcHandle(ipc::Conn& conn);

  // Network side.
  [[nodiscard]] Status BindUpdate();
  [[nodiscard]] Status BindSetMark(uint32_t mark);
  [[nodiscard]] Status BindClose();
  conn::Bind& GetBind() { return *bind_; }
  uint16_t ListenPort() const;

  // Peer table.
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk) const;
  [[nodiscard]] Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  size_t PeerCount() const;

  size_t BatchSize() const;
  int MTU() const { return mtu_.load(); }
  Clock& GetClock() const { return *clock_; }
  const Logger& Log() const { return log_; }

  // --- used by peers and timers (internal) ---
  void SendHandshakeInitiation(const std::shared_ptr<Peer>& peer, bool isRetry);
  void SendKeepalive(const std::shared_ptr<Peer>& peer);
  void SendStagedPackets(const std::shared_ptr<Peer>& peer);
  TimerService& Timers() { return *timers_; }

  // The Noise handshake steps (internal; public for the handshake
  // benchmark). Consume* return the peer the message belongs to, or null
  // when it does not authenticate or is a replay.
  [[nodiscard]] Result<MessageInitiation> createMessageInitiation(const std::shared_ptr<Peer>& peer);
  std::shared_ptr<Peer> consumeMessageInitiation(const MessageInitiation& msg);
  [[nodiscard]] Result<MessageResponse> createMessageResponse(const std::shared_ptr<Peer>& peer);
  std::shared_ptr<Peer> consumeMessageResponse(const MessageResponse& msg);
  [[nodiscard]] Status beginSymmetricSession(const std::shared_ptr<Peer>& peer);

  // Runs the whole receive path for one datagram on the calling thread,
  // handshake processing included (for fuzzing; not used by the device).
  void ProcessDatagramForTest(std::span<const uint8_t> datagram, const conn::Endpoint& src);
  IndexTable& Indices() { return indexTable_; }
  BufferPool& Buffers() { return pool_; }

 private:
  struct HandshakeElement {
    std::vector<uint8_t> msg;
    uint32_t kind = 0;
    conn::Endpoint src;
  };
  class Uapi;
  friend class Uapi;
  friend class Peer;

  Device(std::shared_ptr<tun::Device> tun, std::shared_ptr<conn::Bind> bind, Logger logger, Options opts);
  void start(int workers);

  // State.
  [[nodiscard]] Status changeState(DeviceState want);
  [[nodiscard]] Status upLocked();
  void downLocked();
  [[nodiscard]] Status bindUpdateLocked();
  void bindCloseLocked();

  // Static identity (ipc mutex held).
  void setPrivateKey(const NoisePrivateKey& sk);
  void removePeerLocked(const std::shared_ptr<Peer>& peer);


  // Send side.
  [[nodiscard]] Status sendBuffers(const std::shared_ptr<Peer>& peer, std::span<const std::span<const uint8_t>> bufs);
  void sendHandshakeResponse(const std::shared_ptr<Peer>& peer);
  void sendHandshakeCookie(const HandshakeElement& elem);
  void keepKeyFreshSending(const std::shared_ptr<Peer>& peer);
  void keepKeyFreshReceiving(const std::shared_ptr<Peer>& peer);
  // Pads, seals and frames the packet at buf + 16; buf is a MessageBuffer's
  // data, whose room in front the cipher runs over.
  size_t sealTransport(uint8_t* buf, size_t packetLen, Keypair& kp, uint64_t nonce, const AwgSettings& awg);
  // Seals every packet of the job in its own buffer.
  void sealJob(OutboundJob& job);
  // Sends a sealed job's datagrams (in the peer's counter order) and does
  // the bookkeeping of a send; returns the buffers to the pool.
  void finishOutbound(OutboundJob& job);
  // SendStagedPackets for the TUN reader, which says whether more packets
  // wait behind the ones it staged.
  void sendStaged(const std::shared_ptr<Peer>& peer, bool backlog);
  // Hands a job to the encryption workers when its maker has a backlog and
  // a processor is spare (handOver), or seals and sends it here (also when
  // the workers are gone: the device is closing).
  void submitOutbound(const std::shared_ptr<OutboundJob>& job, bool backlog);

  // Routines.
  void routineReceiveIncoming(const std::string& family, const conn::ReceiveFunc& recv);
  void routineHandshake(int id);
  void routineEncryption(int id);
  void routineDecryption(int id);
  void routineReadFromTUN();
  void routineTUNEventReader();
  // What one receive batch collects: the packets for the TUN write (and the
  // buffers they live in), and per session the bookkeeping that is done once
  // per batch instead of per packet (timers, endpoint, counters, key
  // rotation). Also the last index lookup, as a batch's messages mostly
  // belong to one session.
  struct ReceiveBatch {
    struct Touch {
      std::shared_ptr<Peer> peer;
      std::shared_ptr<Keypair> keypair;
      conn::Endpoint src;  // of the latest message
      uint64_t bytes = 0;
      int dataPackets = 0;
    };
    std::vector<std::span<uint8_t>> tun;
    std::vector<uint8_t> tcpChecked;  // per tun entry: its TCP checksum holds
    MessageBuffers held;  // until the TUN write, then back to the pool
    // The reading thread's stock, where a message handed on gets its reader
    // a new buffer from; without one, the pool.
    BufferStock* stock = nullptr;
    std::unique_ptr<MessageBuffer> TakeBuffer(BufferPool& pool) { return stock ? stock->Get() : pool.Get(); }
    std::vector<Touch> touched;
    // With crypto workers: the batch's transport messages per peer, opened
    // and delivered by the workers.
    std::vector<std::shared_ptr<InboundJob>> jobs;
    bool inlineCrypto = true;
    bool backlog = false;  // the receive filled the whole batch: more wait
    uint32_t lastIndex = 0;
    IndexTable::Entry lastEntry;
    LookupCache<const Peer*> sources;  // inner source address -> allowed peer
    int64_t now = 0;
    // The Salamander key the batch's datagrams are unwrapped with, read
    // once per batch rather than under the settings' lock per datagram.
    obfs::SalamanderConfig::Snapshot salamander;
    // Forgets everything but the vectors' capacity.
    void Reset(int64_t clockNow, bool inlineCrypto);
  };
  // One received datagram: unwraps and classifies it, handles transport
  // messages (adding deliverable packets to the batch) and returns true
  // with `elem` filled for handshake messages.
  bool dispatchDatagram(size_t size, const conn::Endpoint& src, const AwgSettings& awg, ReceiveBatch& batch,
                        std::unique_ptr<MessageBuffer>& buffer, HandshakeElement& elem);
  void handleTransport(uint8_t* buf, size_t len, const conn::Endpoint& src, ReceiveBatch& batch,
                       std::unique_ptr<MessageBuffer>& buffer);
  // Authenticates and decrypts a transport message in place; buf is a
  // MessageBuffer's data, as for sealing.
  bool openTransport(uint8_t* buf, size_t len, Keypair& kp);
  // After openTransport, with the plaintext still in this processor's
  // cache: whether the inner packet is TCP with a checksum that holds,
  // verified here when the TUN device would otherwise read the packet again
  // to verify it.
  bool checkOpened(const uint8_t* buf, size_t len) const;
  // What follows an opened message, in arrival order: the replay check, the
  // session's bookkeeping and the inner packet's checks. True when the
  // packet joined the batch's TUN write (its buffer must then stay alive
  // until finishReceiveBatch).
  bool deliverTransport(uint8_t* buf, size_t len, const std::shared_ptr<Peer>& peer,
                        const std::shared_ptr<Keypair>& keypair, const conn::Endpoint& src, bool tcpChecked,
                        ReceiveBatch& batch);
  // Opens a job's messages in place (openTransport), each one's first
  // cache lines asked for while the one before is opened.
  void openJob(InboundJob& job);
  // Delivers an opened job's messages and writes them to the TUN device.
  void finishInbound(InboundJob& job);
  // The same for a job of received messages.
  void submitInbound(const std::shared_ptr<InboundJob>& job, bool backlog);
  // The end of a batch: writes its packets to the TUN device and does each
  // touched session's bookkeeping.
  void finishReceiveBatch(ReceiveBatch& batch);
  void handleHandshake(HandshakeElement& elem);
  bool isUnderLoad();

  // Work in progress for WaitIdle: a thread between taking input and
  // waiting again, or a queued handshake message.
  void workBegin();
  void workEnd();
  class workScope {
   public:
    explicit workScope(Device& d) : d_(d) { d_.workBegin(); }
    ~workScope() { d_.workEnd(); }
    workScope(const workScope&) = delete;
    workScope& operator=(const workScope&) = delete;

   private:
    Device& d_;
  };

  Clock* clock_;
  Logger log_;

  // state
  std::atomic<uint32_t> state_{static_cast<uint32_t>(DeviceState::Down)};
  std::mutex stateMu_;
  std::mutex closedMu_;
  std::condition_variable closedCv_;
  bool closed_ = false;

  // net
  mutable std::shared_mutex netMu_;
  std::mutex bindUpdateMu_;
  std::shared_ptr<conn::Bind> bind_;
  uint16_t port_ = 0;
  uint32_t fwmark_ = 0;
  bool disableRoaming_ = false;
  std::vector<std::thread> receivers_;

  // static identity
  mutable std::shared_mutex identityMu_;
  NoisePrivateKey privateKey_{};
  NoisePublicKey publicKey_{};

  // peers
  struct KeyHash {
    size_t operator()(const NoisePublicKey& k) const;
  };
  mutable std::shared_mutex peersMu_;
  std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, KeyHash> peers_;

  // load
  std::atomic<int64_t> underLoadUntil_{0};
  ratelimiter::Ratelimiter rateLimiter_;

  AllowedIPs allowedips_;
  IndexTable indexTable_;
  CookieChecker cookieChecker_;
  BufferPool pool_;

  // handshake queue
  std::mutex hsMu_;
  std::condition_variable hsCv_;
  std::deque<HandshakeElement> hsQueue_;
  bool hsClosed_ = false;

  // crypto workers
  bool inlineCrypto_ = false;
  std::function<bool()> spareProcessors_;
  // Whether a job of `messages` goes to the workers (crypto_jobs.h).
  bool handOver(bool backlog, size_t messages) const {
    return backlog && messages >= kMinWorkerJob && (!spareProcessors_ || spareProcessors_());
  }
  size_t jobsInFlight_ = 0;  // what a producer may queue before it waits
  JobQueue<OutboundJob> encryptionQueue_;
  JobQueue<InboundJob> decryptionQueue_;

  // tun
  std::shared_ptr<tun::Device> tun_;
  std::atomic<int> mtu_{kMaxContentSize};

  std::shared_mutex ipcMu_;

  // AWG settings: replaced as a whole by configuration, read per batch.
  std::atomic<std::shared_ptr<const AwgSettings>> awg_;
  obfs::SalamanderConfig salamander_;

  std::mutex workMu_;
  std::condition_variable workCv_;
  int work_ = 0;  // guarded by workMu_

  std::unique_ptr<TimerService> timers_;
  std::vector<std::thread> workers_;
  std::thread closer_;
  std::mutex closerMu_;
};

}  // namespace tavrio::device
