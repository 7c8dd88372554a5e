// DIRECT UDP to one destination: a connected UDP socket (protected through
// env.protect) served by the loop. Datagrams sent while the destination is
// being resolved wait, a bounded few; afterwards a datagram the socket does
// not take at once is dropped, as UDP would. Failures read "direct: udp to
// HOST:PORT: <errno text>".
#pragma once

#include <deque>
#include <vector>

#include "base/unique_fd.h"
#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

class UdpSession final : public OutboundDatagrams {
 public:
  UdpSession(const OutboundEnv& env, Destination dest, DatagramHandler& handler);
  ~UdpSession() override;

  void Send(std::span<const uint8_t> payload) override;

  static constexpr size_t kMaxWaiting = 64;

 private:
  void Start(OutboundEnv::Addresses addrs);
  void OnReadable();
  void Fail(const Error& err);

  const OutboundEnv env_;
  const Destination dest_;
  DatagramHandler& handler_;
  UniqueFd fd_;
  bool ready_ = false;
  bool failed_ = false;
  std::deque<std::vector<uint8_t>> waiting_;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
