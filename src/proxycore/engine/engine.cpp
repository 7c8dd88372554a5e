/*
 * Turns a configuration document into a running TUN proxy and takes it down again. Start validates
 * the document, then builds the parts on the calling thread in dependency order: journal, loop,
 * DNS, outbounds, dispatcher, TUN, routes. Only then does the loop thread begin to run, and the
 * proxy probes are posted to it while the caller blocks for their verdicts. From there on the
 * dispatcher, outbounds and DNS objects belong to the loop thread, so the destructor posts their
 * teardown to it. A step that fails the start leaves the cleanup to that same destructor, which
 * therefore has to cope with a half-built engine.
 */
#include "proxycore/engine/engine.h"

#include <fmt/format.h>
#include <netdb.h>

#include <future>
#include <optional>
#include <set>

#include "base/gofmt.h"
#include "netcfg/linux/netlink_configurator.h"
#include "netcfg/rollback.h"
#include "netcfg/socket_binder.h"
#include "platform/files.h"
#include "proxycore/dns/hijack.h"
#include "proxycore/dns/nameserver.h"
#include "proxycore/dns/resolv_conf.h"
#include "proxycore/engine/proxy_probe.h"
#include "proxycore/log_subscription.h"
#include "tun/linux_tun.h"

namespace tavrio::proxycore {

namespace {

// Both helpers dereference the parse result unchecked, so they are only for constants known to
// parse, such as those in EngineAddresses.
netcfg::IPAddr Addr(const char* text) { return *netcfg::IPAddr::Parse(text); }
netcfg::IPPrefix Prefix(const char* text) { return *netcfg::IPPrefix::Parse(text); }

// The addresses of a proxy server given by name, looked up before the
// engine's routes exist (so through the system's own resolver and uplink).
std::vector<netcfg::IPAddr> LookUp(const std::string& host) {
  std::vector<netcfg::IPAddr> out;
  if (auto lit = netcfg::IPAddr::Parse(host)) {
    out.push_back(lit->Unmapped());
    return out;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A name that does not resolve yields an empty list rather than an error, so proxyServers()
  // simply gets no address for that proxy.
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    netcfg::IPAddr ip;
    if (a->ai_family == AF_INET) {
      ip = netcfg::IPAddr::FromBytes(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    } else if (a->ai_family == AF_INET6) {
      ip = netcfg::IPAddr::FromBytes(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

// Later code leans on this check: start() and probeProxies() dereference ParseNameserver results
// without testing them, which holds only while every nameserver is parsed here first.
Status Engine::Check(const config::Document& doc) {
  if (!doc.tun.enable || doc.tun.device.empty()) {
    return Error("tun: the engine needs its TUN inbound (tun.enable and tun.device)");
  }
  if (auto h = dns::Hijack::Parse(doc.tun.dnsHijack); !h) return Error::Wrap("tun", h.error());
  for (const auto& ns : doc.dns.nameservers) {
    if (auto parsed = dns::ParseNameserver(ns); !parsed) return Error::Wrap("dns", parsed.error());
  }
  return OK();
}

// rules_ is built from the member doc_, since the parameter has been moved from by then; this
// needs doc_ to stay declared before rules_ in the class.
Engine::Engine(std::shared_ptr<const config::Document> doc, EngineEnv env)
    : doc_(std::move(doc)), env_(std::move(env)), rules_(doc_) {
  // log() calls this without a test, and an empty std::function throws when called.
  if (!env_.log) env_.log = [](int, const std::string&) {};
}

Result<std::unique_ptr<Engine>> Engine::Start(std::shared_ptr<const config::Document> doc, EngineEnv env) {
  if (auto st = Check(*doc); !st) return st.error();
  if (!env.makeOutbound) return Error("engine: no way to make outbounds");
  std::unique_ptr<Engine> e(new Engine(std::move(doc), std::move(env)));
  if (auto st = e->start(); !st) return st.error();  // the destructor undoes the rest
  return e;
}

// Binds a socket to the uplink interface of its family, so its traffic does not follow the
// auto-route back into the TUN. Index 0 is the value before the routes are installed, and for good
// when auto-route is off; the socket then stays unbound.
Status Engine::protect(int fd, int family) const {
  const uint32_t index = family == AF_INET6 ? uplink6_.load() : uplink4_.load();
  if (index == 0) return OK();
  return netcfg::BindSocketToDevice(fd, index);
}

std::vector<netcfg::IPAddr> Engine::proxyServers() const {
  std::vector<netcfg::IPAddr> out;
  for (const auto& p : doc_->proxies) {
    if (p.type != config::ProxyType::VLESS) continue;
    for (const auto& a : LookUp(p.server)) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

// The order matters: each object is handed pointers or references to earlier ones, and nothing
// built here runs on the loop until the thread starts near the end.
Status Engine::start() {
  const auto& doc = *doc_;
  auto net = netcfg::NetlinkConfigurator::Open();
  if (!net) return Error::Wrap("open rtnetlink", net.error());
  net_ = *net;

  // What a run that died left behind goes first.
  std::string dir = env_.journalDir;
  if (dir.empty()) {
    auto state = netcfg::StateDirectory();
    if (!state) return Error::Wrap("journal", state.error());
    dir = *state;
  }
  // The file is named after the device, so "tun0" uses tun0.journal and a later run with the same
  // device finds the entries left by this one.
  auto journal = netcfg::Journal::Open(dir + "/" + doc.tun.device + ".journal");
  if (!journal) return Error::Wrap("journal", journal.error());
  journal_ = std::move(*journal);
  if (!journal_->Entries().empty()) {
    if (auto undone = netcfg::Rollback(*journal_, *net_)) {
      log(LevelInfo, fmt::format("undid {} route change(s) left by an earlier run", *undone));
    }
  }

  auto loop = EventLoop::Create();
  if (!loop) return loop.error();
  loop_ = std::move(*loop);

  // DNS: the document's nameservers (Check accepted them all), else the
  // system's.
  std::vector<Endpoint> upstreams;
  for (const auto& ns : doc.dns.nameservers) {
    const auto parsed = *dns::ParseNameserver(ns);
    const int family = parsed.ip.size() == 4 ? AF_INET : AF_INET6;
    upstreams.push_back(Endpoint{netcfg::IPAddr::FromBytes(family, parsed.ip.data()), parsed.port});
  }
  if (upstreams.empty()) {
    std::string content;
    if (auto text = platform::ReadFile(env_.resolvConf)) content = *text;
    upstreams = dns::ResolvConfNameservers(content);
  }
  names_ = std::make_unique<dns::NameCache>();
  if (doc.dns.enable && doc.dns.mode == config::DNSMode::FakeIP) {
    fakeIp_ = std::make_unique<dns::FakeIpPool>(Prefix(EngineAddresses::kFakeRange), 2);
  }
  // Reads the uplink indexes at each call, so sockets opened after the routes exist get bound
  // although the function is handed out before.
  auto protectFn = [this](int fd, int family) { return protect(fd, family); };
  dns_ = std::make_unique<dns::DnsServer>(*loop_, fakeIp_.get(), *names_, upstreams, protectFn);
  auto resolver = dns::UpstreamResolver::Create(*loop_, doc.dns.nameservers, protectFn);
  if (!resolver) return resolver.error();
  resolver_ = std::move(*resolver);

  OutboundEnv oenv;
  oenv.loop = loop_.get();
  oenv.protect = protectFn;
  oenv.resolve = resolver_->AsEnvResolve();
  oenv.log = env_.log;
  // Filled before the loop thread exists and cleared only in teardown, so the dispatcher's lookups
  // by name need no lock.
  for (const auto& p : doc.proxies) outbounds_[p.name] = env_.makeOutbound(p, oenv);

  DispatcherDeps deps;
  deps.loop = loop_.get();
  deps.rules = &rules_;
  deps.outboundFor = [this](const config::Proxy& p) -> Outbound* {
    auto it = outbounds_.find(p.name);
    return it == outbounds_.end() ? nullptr : it->second.get();
  };
  auto hijack = dns::Hijack::Parse(doc.tun.dnsHijack);
  if (!hijack) return hijack.error();
  deps.hijack = *hijack;
  deps.dns = hijack->Empty() ? nullptr : dns_.get();
  deps.fakeIp = fakeIp_.get();
  deps.names = names_.get();
  // The inbound needs the dispatcher to start, so it does not exist yet. The pointer is looked up
  // per datagram, and a datagram sent while it is null is dropped.
  deps.sendUdp = [this](const FlowKey& flow, std::span<const uint8_t> payload) {
    if (inbound_) inbound_->SendUdp(flow, payload);
  };
  deps.log = env_.log;
  dispatcher_ = std::make_unique<Dispatcher>(std::move(deps));

  if (auto st = startTun(); !st) return st;

  if (doc.tun.autoRoute) {
    AutoRouteOptions ro;
    ro.tunIndex = tunIndex_;
    ro.tunName = doc.tun.device;
    ro.servers = proxyServers();
    ro.ipv6 = tunIPv6_;
    auto routes = AutoRoute::Install(*net_, journal_.get(), ro);
    if (!routes) {
      const Error err = Error::Wrap("TUN auto-route", routes.error());
      log(LevelError, err.Text());
      return err;
    }
    routes_ = std::move(*routes);
    // From here on protect() binds sockets. Both indexes are set before the loop thread starts, so
    // the probes already connect through the uplink.
    uplink4_ = routes_->Uplink(AF_INET);
    uplink6_ = routes_->Uplink(AF_INET6);
  }

  // The raw pointer stays valid because the destructor joins this thread before it resets loop_.
  // The probes need a running loop, so they come after.
  loopThread_ = std::thread([l = loop_.get()] { l->Run(); });
  if (auto st = probeProxies(); !st) return st;
  log(LevelInfo, fmt::format("TUN inbound {} started (stack {}, auto-route {})", doc.tun.device,
                             doc.tun.stackName, doc.tun.autoRoute ? "on" : "off"));
  return OK();
}

// Runs on the starting thread, while the probes live on the loop thread and report back through
// promises. The set holds pointers, so a proxy reached by several rules is probed once.
Status Engine::probeProxies() {
  std::set<const config::Proxy*> used;
  for (const auto& rule : doc_->rules) {
    const config::Proxy* p = doc_->Resolve(rule.target);
    if (p && p->type == config::ProxyType::VLESS) used.insert(p);
  }
  // The user id is asked about through the first nameserver (Check accepted
  // them all).
  std::optional<Destination> nameserver;
  if (!doc_->dns.nameservers.empty()) {
    const auto ns = *dns::ParseNameserver(doc_->dns.nameservers.front());
    nameserver = Destination{"", ns.ip, ns.port};
  }
  struct Pending {
    const config::Proxy* proxy = nullptr;
    std::unique_ptr<ProxyProbe> probe;
    std::promise<Result<ProxyProbe::Verdict>> result;
  };
  // Sized once and never resized: the probe callbacks keep references to the elements, which a
  // reallocation would leave dangling.
  std::vector<Pending> probes(used.size());
  std::vector<std::future<Result<ProxyProbe::Verdict>>> results;
  auto at = used.begin();
  for (auto& pending : probes) {
    pending.proxy = *at++;
    results.push_back(pending.result.get_future());
  }
  loop_->Post([this, &probes, &nameserver] {
    for (auto& pending : probes) {
      const config::Proxy& p = *pending.proxy;
      ProxyProbe::Options o;
      if (auto ip = netcfg::IPAddr::Parse(p.server)) {
        o.server.ip.assign(ip->bytes.begin(), ip->bytes.begin() + static_cast<ptrdiff_t>(ip->Size()));
      } else {
        o.server.domain = p.server;
      }
      o.server.port = p.port;
      // UDP is how the request goes; without it the server is not asked.
      if (p.udp) o.nameserver = nameserver;
      // The window lies inside the limit. A transport that is up after 4 s leaves the user id
      // check its full 3 s; one that is up after 8 s leaves it min(3, 2) = 2 s.
      o.limit = kProbeLimit;
      o.window = kUserIdWindow;
      pending.probe = std::make_unique<ProxyProbe>(
          *loop_, *outbounds_.at(p.name), o,
          [&pending](Result<ProxyProbe::Verdict> r) { pending.result.set_value(std::move(r)); });
    }
  });
  // The probes run side by side, so waiting for them in turn costs about as long as the slowest.
  // The first failure met is the one returned, but the loop goes on to collect the other results.
  Status failure = OK();
  for (size_t i = 0; i < results.size(); ++i) {
    const std::string name = gofmt::Quote(probes[i].proxy->name);
    // The probe ends itself within kProbeLimit; the margin only covers a
    // loop that is late to run its timer.
    if (results[i].wait_for(kProbeLimit + std::chrono::seconds(5)) != std::future_status::ready) {
      if (failure.ok())
        failure = Error(fmt::format("proxy {}: no connection within {}s", name, kProbeLimit.count()));
      continue;
    }
    auto verdict = results[i].get();
    if (!verdict) {
      if (failure.ok()) failure = Error::Wrap(fmt::format("proxy {}", name), verdict.error());
      continue;
    }
    switch (*verdict) {
      case ProxyProbe::Verdict::Accepted:
        log(LevelDebug, fmt::format("proxy {}: the server accepted the user id", name));
        break;
      case ProxyProbe::Verdict::NoAnswer:
        log(LevelDebug,
            fmt::format("proxy {}: no answer to the user id check within {}s; going on unconfirmed "
                        "(a slow server or a blocked DNS path)",
                        name, kUserIdWindow.count()));
        break;
      case ProxyProbe::Verdict::NotAsked:
        // With both causes present, the missing nameserver is the one reported.
        log(LevelInfo, fmt::format("proxy {}: the user id could not be confirmed ({})", name,
                                   !nameserver ? "the document names no nameserver to ask through it"
                                               : "UDP is off for it (\"udp\": false)"));
        break;
    }
  }
  // The probes go on the loop, which also keeps any late answer off them
  // until then.
  std::promise<void> dropped;
  // Tasks run in posting order, so this one comes after the task that creates the probes. The wait
  // keeps this frame alive while the tasks still refer to its locals.
  loop_->Post([&] {
    for (auto& pending : probes) pending.probe.reset();
    dropped.set_value();
  });
  dropped.get_future().wait();
  if (!failure.ok()) log(LevelError, failure.error().Text());
  return failure;
}

Status Engine::startTun() {
  const std::string& name = doc_->tun.device;
  // Logs and returns the same error, its text starting like: TUN "tun0": bring up.
  auto fail = [&](const std::string& what, const Error& cause) {
    Error err = Error::Wrap(fmt::format("TUN {}: {}", gofmt::Quote(name), what), cause);
    log(LevelError, err.Text());
    return err;
  };
  tun::CreateOptions co;
  co.name = name;
  co.mtu = EngineAddresses::kMtu;
  co.wholeTcp = true;  // lwIP takes segments of any length
  auto dev = tun::CreateTUN(co);
  if (!dev) return fail("create device", dev.error());
  // Kept in the engine because the device itself is handed over to the inbound below, while the
  // addresses and the auto-route still need its index.
  tunIndex_ = (*dev)->Index();
  std::unique_ptr<tun::Device> device = std::move(*dev);

  netcfg::Address a4{tunIndex_, Prefix(EngineAddresses::kTun4), false};
  netcfg::Address a6{tunIndex_, Prefix(EngineAddresses::kTun6), true};
  if (auto st = net_->AddAddress(a4); !st) return fail("set address", st.error());
  // IPv6 may be disabled on the host; the inbound then carries IPv4 only.
  if (auto st = net_->AddAddress(a6); !st) {
    log(LevelWarning, fmt::format("TUN {}: no IPv6 address: {}", gofmt::Quote(name), st.error().Text()));
  } else {
    // start() passes this on to the auto-route as its IPv6 option.
    tunIPv6_ = true;
  }
  if (auto st = net_->SetLinkUp(tunIndex_, true); !st) return fail("bring up", st.error());

  TunInboundOptions io;
  io.stack4 = Addr(EngineAddresses::kStack4);
  io.stack6 = Addr(EngineAddresses::kStack6);
  io.mtu = EngineAddresses::kMtu;
  auto in = TunInbound::Start(std::move(device), *loop_, *dispatcher_, io);
  if (!in) return fail("start inbound", in.error());
  inbound_ = std::move(*in);
  return OK();
}

// The routes go first so that the system stops sending traffic into a TUN about to close. Must not
// run on the loop thread, which cannot join itself. Members a failed start never set are null and
// are skipped or reset harmlessly.
Engine::~Engine() {
  routes_.reset();
  if (inbound_) inbound_->Stop();
  // Users go before what they use: the dispatcher holds raw pointers to the outbounds and the DNS
  // server, and the outbounds were given the resolver's function.
  auto teardown = [this] {
    dispatcher_.reset();
    outbounds_.clear();
    resolver_.reset();
    dns_.reset();
  };
  if (loopThread_.joinable()) {
    // Teardown and Stop share one task because Post drops tasks once the loop is stopped. The
    // objects are thus destroyed on their own thread, with the loop still there for them to cancel
    // timers and remove descriptors.
    loop_->Post([this, teardown] {
      teardown();
      loop_->Stop();
    });
    loopThread_.join();
  } else {
    teardown();
  }
  // Outlives the dispatcher, whose sendUdp reaches into it.
  inbound_.reset();
  loop_.reset();
  // Comes after the routes are gone; entries left in the file would be rolled back by the next
  // start.
  if (journal_) (void)journal_->Clear();
}

}  // namespace tavrio::proxycore
