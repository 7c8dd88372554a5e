// What lwIP raises for the TUN inbound's connections and datagrams, on
// whichever thread holds the core lock, queued here and handed to the loop
// in one task per batch instead of one task per segment: a thread that reads
// a batch of packets defers the hand-over to the end of its batch, and
// consecutive data of one connection reaches the handler as one piece.
//
// The queue is shared with the tasks it posts, so a task still waiting on
// the loop when the inbound is gone finds it alive; the handler must outlive
// the loop's tasks (as it does: the engine stops the loop first).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "proxycore/engine/event_loop.h"
#include "proxycore/inbound/endpoint.h"

namespace tavrio::proxycore {

class InboundHandler;
class TcpFlow;

class InboundEvents : public std::enable_shared_from_this<InboundEvents> {
 public:
  enum class Kind : uint8_t { Accepted, Data, End, Sent, Closed, Udp };
  struct Event {
    Kind kind = Kind::Data;
    std::shared_ptr<TcpFlow> flow;  // all but Udp
    std::vector<uint8_t> data;      // Data, Udp
    std::string why;                // Closed
    FlowKey udp;                    // Udp
  };

  InboundEvents(EventLoop& loop, InboundHandler& handler) : loop_(loop), handler_(handler) {}

  // Queues `e`. Posts the delivery unless one is pending or this thread
  // holds a Deferral. Any thread.
  void Push(Event e);
  // Queues data of `flow`, joined to the flow's data queued last when
  // nothing came between.
  void PushData(const std::shared_ptr<TcpFlow>& flow, std::span<const uint8_t> data);

  // While one lives on a thread, that thread's Push calls post nothing; its
  // end posts once for everything queued.
  class Deferral {
   public:
    explicit Deferral(InboundEvents& q);
    ~Deferral();
    Deferral(const Deferral&) = delete;
    Deferral& operator=(const Deferral&) = delete;

   private:
    InboundEvents& q_;
  };

 private:
  void postLocked(std::unique_lock<std::mutex>& lock);
  void deliver();

  EventLoop& loop_;
  InboundHandler& handler_;
  std::mutex mu_;
  std::vector<Event> events_;  // under mu_
  std::vector<Event> spare_;   // loop thread: the last batch's storage
  bool posted_ = false;        // under mu_
};

}  // namespace tavrio::proxycore
