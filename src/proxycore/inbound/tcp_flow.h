// One TCP connection the TUN inbound accepted, as the loop thread sees it.
// The connection itself lives in lwIP; its events reach the handler on the
// loop thread (queued through InboundEvents), and the calls below take lwIP's
// core lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/byte_queue.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/inbound/endpoint.h"
#include "proxycore/inbound/inbound_events.h"

struct tcp_pcb;
struct pbuf;

namespace tavrio::proxycore {

class TunInbound;

// Events of a TcpFlow, on the loop thread.
class TcpFlowHandler {
 public:
  virtual ~TcpFlowHandler() = default;
  // Bytes from the application. Up to a bounded amount (see kEarlyWindow)
  // is taken in ahead of the handler; beyond it the receive window opens
  // again only as the handler reports bytes Consumed.
  virtual void OnFlowData(std::vector<uint8_t> data) = 0;
  // The application finished sending (FIN).
  virtual void OnFlowEnd() = 0;
  // After a Send that took less than it was given: the queue has room again.
  virtual void OnFlowSent() = 0;
  // The connection is gone (reset, or aborted by the stack); no event follows.
  virtual void OnFlowClosed(const std::string& why) = 0;
};

class TcpFlow : public std::enable_shared_from_this<TcpFlow> {
 public:
  // Made by TunInbound under the core lock.
  TcpFlow(TunInbound& owner, EventLoop& loop, tcp_pcb* pcb, FlowKey flow, uint16_t natKey);
  TcpFlow(const TcpFlow&) = delete;
  TcpFlow& operator=(const TcpFlow&) = delete;

  const FlowKey& Flow() const { return flow_; }

  // Loop thread only, from here on.
  void SetHandler(TcpFlowHandler* h) { handler_ = h; }
  // Queues up to data.size() bytes for the application; returns how many
  // were taken (0 when the flow's queue is full or the flow is gone or shut
  // down for writing). The flow feeds its queue to the stack as the
  // application acknowledges, on whichever thread hears of it; OnFlowSent
  // follows a short Send once there is room again.
  size_t Send(std::span<const uint8_t> data);
  // The handler is done with `n` bytes of OnFlowData: opens the window.
  void Consumed(size_t n);
  // Sends FIN after what is queued.
  void ShutdownWrite();
  // Ends the connection gracefully, once what is queued has gone to the
  // stack (Close), or at once with a reset (Abort; after Close it leaves the
  // graceful close running). No event follows either.
  void Close();
  void Abort();

 private:
  friend class TunInbound;
  friend class InboundEvents;
  // lwIP callbacks (core lock held).
  static int8_t Recv(void* arg, tcp_pcb* pcb, pbuf* p, int8_t err);
  static int8_t Sent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void Err(void* arg, int8_t err);
  void attachLocked();
  // Feeds the queue to the stack; sends FIN or closes once it is empty, as
  // asked. False when it had to abort the connection (a callback must then
  // return ERR_ABRT).
  [[nodiscard]] bool pumpLocked();
  // Stops lwIP's callbacks to this flow and hands it back to the inbound.
  void detachLocked();
  // Queues an event for the loop (core lock held).
  void raise(InboundEvents::Kind kind, std::vector<uint8_t> data = {}, std::string why = {});
  // The events, on the loop thread.
  void deliverData(std::vector<uint8_t> data);
  void deliverEnd();
  void deliverSent();
  void deliverClosed(const std::string& why);

  TunInbound& owner_;
  EventLoop& loop_;
  tcp_pcb* pcb_;  // under the core lock; null once lwIP let go of it
  const FlowKey flow_;
  const uint16_t natKey_;
  // Bytes whose window Recv opened before the handler consumed them (under
  // the core lock); at most kEarlyWindow.
  static constexpr size_t kEarlyWindow = 512 * 1024;
  size_t early_ = 0;
  // What Send took and the stack has not (under the core lock); at most
  // kSendQueue bytes, so the stack's small send buffer refills on each
  // acknowledgement without waiting for the loop.
  static constexpr size_t kSendQueue = 512 * 1024;
  ByteQueue sendQueue_;
  bool wantRoom_ = false;     // a Send came up short: report room
  bool finWanted_ = false;    // ShutdownWrite was called
  bool finSent_ = false;
  bool closeWanted_ = false;  // Close was called
  TcpFlowHandler* handler_ = nullptr;  // loop thread
};

}  // namespace tavrio::proxycore
