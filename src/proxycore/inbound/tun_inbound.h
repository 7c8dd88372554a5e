// The TUN inbound: reads the IP packets the system routes into a TUN device
// and terminates them in a user-space TCP/IP stack (lwIP), so that every TCP
// connection and every UDP datagram, whatever its destination, reaches the
// engine with its source and original destination. Answers go back into the
// device.
//
// Threads: a reader thread per inbound feeds lwIP a batch of packets at a
// time under one hold of the core lock; lwIP's own thread runs its timers.
// What lwIP raises for the engine is queued (InboundEvents) and reaches the
// loop in one task per batch. Packets the stack sends while a batch or a
// Send is worked through leave in one device write, so that the device can
// join a connection's segments. TCP goes through lwIP (see FlowNat); UDP is
// taken from the packets directly (no state is needed for it).
#pragma once

#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/inbound/flow_nat.h"
#include "proxycore/inbound/inbound_events.h"
#include "proxycore/inbound/tcp_flow.h"
#include "tun/device.h"

struct netif;

namespace tavrio::proxycore {

// What the inbound delivers, on the loop thread.
class InboundHandler {
 public:
  virtual ~InboundHandler() = default;
  // A TCP connection from flow.src to flow.dst, established with the
  // application. The handler owns the flow from here on.
  virtual void OnTcp(std::shared_ptr<TcpFlow> flow) = 0;
  // A UDP datagram from flow.src to flow.dst.
  virtual void OnUdp(const FlowKey& flow, std::vector<uint8_t> payload) = 0;
  // The device failed (not when it was closed by Stop); the text says why.
  virtual void OnDeviceError(const std::string& text) = 0;
};

struct TunInboundOptions {
  // The stack's own addresses: inside the TUN's subnets, but not the
  // addresses the system has on the TUN.
  netcfg::IPAddr stack4;
  netcfg::IPAddr stack6;
  int mtu = 1500;
};

class TunInbound {
 public:
  // Starts reading `device`. One inbound runs at a time in a process (lwIP
  // has one routing table); a second Start fails.
  [[nodiscard]] static Result<std::unique_ptr<TunInbound>> Start(std::unique_ptr<tun::Device> device,
                                                                 EventLoop& loop, InboundHandler& handler,
                                                                 const TunInboundOptions& opts);
  ~TunInbound();
  TunInbound(const TunInbound&) = delete;
  TunInbound& operator=(const TunInbound&) = delete;

  // Resets every connection, closes the device (the interface goes) and
  // waits for the reader to end. Handler calls posted before may still run
  // on the loop; the flows' calls become no-ops. Idempotent.
  void Stop();

  // Sends a UDP datagram from flow.src to flow.dst into the TUN. Any thread.
  void SendUdp(const FlowKey& flow, std::span<const uint8_t> payload);

  // Connections lwIP still holds for the engine (under the core lock).
  size_t FlowCount();

 private:
  friend class TcpFlow;
  TunInbound(std::unique_ptr<tun::Device> device, EventLoop& loop, InboundHandler& handler,
             const TunInboundOptions& opts);
  [[nodiscard]] Status startLocked();
  void readLoop();
  void handlePacketLocked(std::span<uint8_t> pkt);
  void writePacket(std::span<uint8_t> pkt);
  // Collects what the stack sends on this thread while it lives and writes
  // it to the device when it ends (also early, when it holds a full batch).
  class OutputBatch {
   public:
    explicit OutputBatch(TunInbound& in);
    ~OutputBatch();
    OutputBatch(const OutputBatch&) = delete;
    OutputBatch& operator=(const OutputBatch&) = delete;

   private:
    TunInbound& in_;
  };
  struct PendingOutput;
  static thread_local PendingOutput* tOutput_;  // the OutputBatch on this thread
  void writeOutput(PendingOutput& out);
  struct Callbacks;  // lwIP's calls into the inbound (tun_inbound.cpp)
  int8_t output(pbuf* p);
  void flowGoneLocked(const std::shared_ptr<TcpFlow>& flow);

  std::unique_ptr<tun::Device> device_;
  EventLoop& loop_;
  InboundHandler& handler_;
  const std::shared_ptr<InboundEvents> events_;
  const TunInboundOptions opts_;
  std::thread reader_;
  std::once_flag stopOnce_;

  // Under the core lock.
  bool stopped_ = false;
  bool netifAdded_ = false;
  std::unique_ptr<netif> netif_;
  tcp_pcb* listener_ = nullptr;
  FlowNat nat_;
  std::unordered_set<std::shared_ptr<TcpFlow>> flows_;
  FlowNat::Clock::time_point lastExpire_{};
};

}  // namespace tavrio::proxycore
