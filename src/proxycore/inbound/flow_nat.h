// The address translation that lets the user-space TCP stack terminate
// connections to any destination: it only takes packets addressed to itself,
// so each TCP flow from the TUN is rewritten to the stack's address and one
// listening port, with a source port (the flow's key) unique per family, and
// the stack's answers are rewritten back. The key finds the original
// destination again when the stack accepts the connection.
//
// Not thread-safe: the TUN inbound calls it under the stack's core lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "proxycore/inbound/endpoint.h"
#include "proxycore/inbound/packet.h"

namespace tavrio::proxycore {

class FlowNat {
 public:
  using Clock = std::chrono::steady_clock;
  // A flow never accepted is forgotten after kPendingLimit without packets;
  // a closed one kClosedLinger after it closed (the stack may still answer
  // a late FIN during its TIME-WAIT).
  static constexpr std::chrono::seconds kPendingLimit{60};
  static constexpr std::chrono::seconds kClosedLinger{150};

  // `stack4`/`stack6`: the stack's own addresses; `listenPort` the port it
  // listens on.
  FlowNat(netcfg::IPAddr stack4, netcfg::IPAddr stack6, uint16_t listenPort);

  // A TCP packet from the TUN (`view` is packet::Parse's result). A SYN of
  // an unknown flow gets a new key; packets of known flows are rewritten
  // towards the stack. False: drop it (an unknown flow's non-SYN, or no key
  // left).
  [[nodiscard]] bool ToStack(std::span<uint8_t> pkt, const packet::View& view, Clock::time_point now);
  // A TCP packet from the stack: rewritten back to the original addresses.
  // False: not one of ours, drop it.
  [[nodiscard]] bool FromStack(std::span<uint8_t> pkt, const packet::View& view);

  // Keys are handed out in turn from one sequence for the whole process:
  // the stack keeps a closed connection's state for a while (TIME-WAIT), also
  // across inbounds, so a key must not come back soon.
  // The original flow behind an accepted connection whose remote port is
  // `key`.
  [[nodiscard]] std::optional<FlowKey> Accepted(int family, uint16_t key);
  // The stack let go of the connection of `key`, which it may still be
  // finishing (sending what it had queued, then its FIN). While the key
  // lingers, that connection's packets still pass both ways; a new SYN of
  // the same flow gets a new key.
  void Closed(int family, uint16_t key, Clock::time_point now);
  // Forgets pending and closed flows past their limits.
  void Expire(Clock::time_point now);

  size_t Size() const { return byKey_.size(); }

 private:
  enum class State { Pending, Open, Closed };
  struct Entry {
    FlowKey flow;
    State state = State::Pending;
    Clock::time_point last;
  };
  static uint32_t Slot(int family, uint16_t key) { return (family == AF_INET6 ? 0x10000u : 0u) | key; }
  std::optional<uint16_t> allocate(int family);

  netcfg::IPAddr stack4_, stack6_;
  uint16_t listenPort_;
  std::unordered_map<FlowKey, uint16_t, FlowKeyHash> byFlow_;  // each flow's newest key
  std::unordered_map<uint32_t, Entry> byKey_;
};

}  // namespace tavrio::proxycore
