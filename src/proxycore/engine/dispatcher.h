// Where the TUN inbound's connections and datagrams go: the rules pick an
// outbound for each destination (its name known from the fake-ip table or
// from the forwarded DNS answers), a TCP connection becomes an outbound
// stream (TcpSession), and UDP becomes one datagram session per source and
// destination that ends after a quiet minute. Hijacked DNS goes to the
// engine's own DNS server instead.
//
// Loop thread only (the inbound posts its events there).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

#include "proxycore/dns/dns_server.h"
#include "proxycore/dns/hijack.h"
#include "proxycore/engine/tcp_session.h"
#include "proxycore/inbound/tun_inbound.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/rule_matcher.h"

namespace tavrio::proxycore {

struct DispatcherDeps {
  EventLoop* loop = nullptr;
  const RuleMatcher* rules = nullptr;
  // The outbound of a proxy of the document.
  std::function<Outbound*(const config::Proxy&)> outboundFor;
  dns::DnsServer* dns = nullptr;  // null: nothing is hijacked
  dns::Hijack hijack;
  const dns::FakeIpPool* fakeIp = nullptr;
  const dns::NameCache* names = nullptr;
  // Sends a datagram into the TUN from flow.src to flow.dst.
  std::function<void(const FlowKey&, std::span<const uint8_t>)> sendUdp;
  std::function<void(int level, const std::string& text)> log;
  std::chrono::milliseconds udpIdle{60000};
};

class Dispatcher final : public InboundHandler {
 public:
  explicit Dispatcher(DispatcherDeps deps);
  ~Dispatcher() override;

  void OnTcp(std::shared_ptr<TcpFlow> flow) override;
  void OnUdp(const FlowKey& flow, std::vector<uint8_t> payload) override;
  void OnDeviceError(const std::string& text) override;

  // The destination rules see for a flow's destination; nothing for a fake
  // address no name has.
  [[nodiscard]] std::optional<Destination> DestinationOf(const Endpoint& dst) const;

  size_t TcpSessions() const { return tcp_.size(); }
  size_t UdpSessions() const { return udp_.size(); }

 private:
  class UdpSession;
  class DnsOverTcp;
  Outbound* pick(const Destination& dest, const char* network, const Endpoint& src);
  void sweepUdp();

  DispatcherDeps deps_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unordered_map<TcpSession*, std::unique_ptr<TcpSession>> tcp_;
  std::unordered_map<DnsOverTcp*, std::unique_ptr<DnsOverTcp>> dnsTcp_;
  std::unordered_map<FlowKey, std::unique_ptr<UdpSession>, FlowKeyHash> udp_;
  EventLoop::TimerId sweep_ = 0;
};

}  // namespace tavrio::proxycore
