// One running document: the loop thread, the TUN device and its inbound, the
// outbounds, the DNS server, the dispatcher and (with "auto-route") the
// routes. Start builds all of it or nothing; the destructor takes it down in
// the reverse order.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "netcfg/journal.h"
#include "netcfg/network_configurator.h"
#include "proxycore/config/document.h"
#include "proxycore/dns/dns_server.h"
#include "proxycore/dns/upstream_resolver.h"
#include "proxycore/engine/auto_route.h"
#include "proxycore/engine/dispatcher.h"
#include "proxycore/engine/event_loop.h"
#include "proxycore/inbound/tun_inbound.h"
#include "proxycore/outbound/outbound.h"
#include "proxycore/rule_matcher.h"

namespace tavrio::proxycore {

// The TUN's addresses and the stack's inside its subnets; the fake-ip range
// contains the IPv4 ones (its first addresses are kept out of the pool).
struct EngineAddresses {
  static constexpr const char* kTun4 = "198.18.0.1/16";
  static constexpr const char* kStack4 = "198.18.0.2";
  static constexpr const char* kFakeRange = "198.18.0.0/16";
  static constexpr const char* kTun6 = "fdfe:dcba:9876::1/126";
  static constexpr const char* kStack6 = "fdfe:dcba:9876::2";
  static constexpr int kMtu = 1500;
};

// How long a start waits for each proxy's transport and the check of its
// user id together, and how long of it for an answer to that check.
inline constexpr std::chrono::seconds kProbeLimit{10};
inline constexpr std::chrono::seconds kUserIdWindow{3};

struct EngineEnv {
  // The core's log stream (any thread).
  std::function<void(int level, const std::string& text)> log;
  // Where the journal of route changes lives; empty: the tunnel service's
  // state folder.
  std::string journalDir;
  // Makes the outbound of a proxy (MakeOutbound in the application).
  std::function<std::unique_ptr<Outbound>(const config::Proxy&, const OutboundEnv&)> makeOutbound;
  // The resolver configuration whose nameservers answer forwarded queries
  // when the document names none.
  std::string resolvConf = "/etc/resolv.conf";
};

class Engine {
 public:
  // Checks what Start would refuse in the document itself, before anything
  // running is touched.
  [[nodiscard]] static Status Check(const config::Document& doc);

  // Builds and starts the engine in the calling thread's network namespace.
  // TUN failures are logged at error level, with "TUN" in the text.
  [[nodiscard]] static Result<std::unique_ptr<Engine>> Start(std::shared_ptr<const config::Document> doc,
                                                             EngineEnv env);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uint32_t TunIndex() const { return tunIndex_; }

 private:
  Engine(std::shared_ptr<const config::Document> doc, EngineEnv env);
  [[nodiscard]] Status start();
  [[nodiscard]] Status startTun();
  [[nodiscard]] std::vector<netcfg::IPAddr> proxyServers() const;
  // Checks each VLESS proxy the rules can reach (ProxyProbe): its transport
  // comes up, and a server that ends the request over UDP to the first
  // nameserver without answering (a wrong user id) fails the start. No
  // answer within kUserIdWindow passes; so does a proxy that cannot be asked
  // (no nameserver, UDP off), with an info notice.
  [[nodiscard]] Status probeProxies();
  Status protect(int fd, int family) const;
  void log(int level, const std::string& text) const { env_.log(level, text); }

  std::shared_ptr<const config::Document> doc_;
  EngineEnv env_;
  RuleMatcher rules_;
  std::shared_ptr<netcfg::NetworkConfigurator> net_;
  std::unique_ptr<netcfg::Journal> journal_;
  std::unique_ptr<EventLoop> loop_;
  std::thread loopThread_;
  std::unique_ptr<dns::FakeIpPool> fakeIp_;
  std::unique_ptr<dns::NameCache> names_;
  std::unique_ptr<dns::DnsServer> dns_;
  std::unique_ptr<dns::UpstreamResolver> resolver_;
  std::map<std::string, std::unique_ptr<Outbound>> outbounds_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::unique_ptr<TunInbound> inbound_;
  std::unique_ptr<AutoRoute> routes_;
  uint32_t tunIndex_ = 0;
  bool tunIPv6_ = false;
  std::atomic<uint32_t> uplink4_{0}, uplink6_{0};
};

}  // namespace tavrio::proxycore
