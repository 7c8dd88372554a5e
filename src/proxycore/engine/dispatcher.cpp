/*
 * Takes TCP flows and UDP packets and gives them either to the engine's DNS or to an outbound.
 * Hijacked DNS is tested first; other traffic goes through DestinationOf, then pick, then a
 * session object. Three maps own the sessions. A session that ends has itself removed through a
 * loop task or callback guarded by a weak copy of alive_, so a request that comes after the
 * dispatcher is gone does nothing.
 */
#include "proxycore/engine/dispatcher.h"

#include <fmt/format.h>

#include "proxycore/log_subscription.h"
#include "proxycore/outbound/endpoint.h"

namespace tavrio::proxycore {

namespace {
constexpr int kDebug = LevelDebug;
constexpr int kWarning = LevelWarning;
constexpr int kError = LevelError;

}  // namespace

// UDP from one source to one destination through one outbound session.
class Dispatcher::UdpSession final : public DatagramHandler {
 public:
  UdpSession(Dispatcher& d, FlowKey flow) : d_(d), flow_(std::move(flow)) {}
  void Open(Outbound& ob, const Destination& dest) { out_ = ob.OpenDatagrams(dest, *this); }
  void Send(std::span<const uint8_t> payload) {
    last_ = std::chrono::steady_clock::now();
    if (out_) out_->Send(payload);
  }
  void OnDatagram(std::span<const uint8_t> payload) override {
    last_ = std::chrono::steady_clock::now();
    // Source and destination swap, so the answer comes from the address the application wrote to,
    // even a fake one.
    d_.deps_.sendUdp(FlowKey{flow_.dst, flow_.src}, payload);
  }
  void OnError(const Error& err) override {
    d_.deps_.log(kWarning,
                 fmt::format("[UDP] {} --> {}: {}", flow_.src.String(), flow_.dst.String(), err.Text()));
    // Dropped later, not from inside the session's own call.
    d_.deps_.loop->Post([&d = d_, alive = std::weak_ptr<bool>(d_.alive_), key = flow_] {
      if (alive.lock()) d.udp_.erase(key);
    });
  }
  std::chrono::steady_clock::time_point Last() const { return last_; }

 private:
  Dispatcher& d_;
  const FlowKey flow_;
  std::unique_ptr<OutboundDatagrams> out_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// DNS over TCP answered by the engine: two-byte length, message, repeated.
class Dispatcher::DnsOverTcp final : public TcpFlowHandler {
 public:
  DnsOverTcp(Dispatcher& d, std::shared_ptr<TcpFlow> flow) : d_(d), flow_(std::move(flow)) {
    flow_->SetHandler(this);
  }
  ~DnsOverTcp() override { flow_->Abort(); }
  void OnFlowData(std::vector<uint8_t> data) override {
    flow_->Consumed(data.size());
    in_.insert(in_.end(), data.begin(), data.end());
    while (in_.size() >= 2) {
      // Big-endian length: 0x00 0x1D announces 29 bytes, so the message is complete at 31. A
      // shorter buffer waits for more data.
      const size_t len = size_t{in_[0]} << 8 | in_[1];
      if (in_.size() < 2 + len) break;
      std::vector<uint8_t> msg(in_.begin() + 2, in_.begin() + 2 + static_cast<ptrdiff_t>(len));
      in_.erase(in_.begin(), in_.begin() + 2 + static_cast<ptrdiff_t>(len));
      ++inFlight_;
      d_.deps_.dns->Query(std::move(msg),
                          [this, alive = std::weak_ptr<bool>(alive_)](std::vector<uint8_t> r) {
                            // The answer may come after this connection was dropped; alive_ dies
                            // with the object.
                            if (!alive.lock()) return;
                            --inFlight_;
                            // A 300-byte answer gets the prefix 0x01 0x2C. Answers are queued as
                            // they arrive, which need not be the order of the queries.
                            out_.push_back(static_cast<uint8_t>(r.size() >> 8));
                            out_.push_back(static_cast<uint8_t>(r.size()));
                            out_.insert(out_.end(), r.begin(), r.end());
                            flush();
                          });
    }
  }
  void OnFlowEnd() override {
    // The peer sends no more queries, but answers may still be pending, so flush decides when to
    // close.
    ended_ = true;
    flush();
  }
  void OnFlowSent() override { flush(); }
  void OnFlowClosed(const std::string&) override { done(); }

 private:
  void flush() {
    while (!out_.empty()) {
      const size_t n = flow_->Send(out_);
      // What was not taken stays in out_ until OnFlowSent calls flush again.
      if (n == 0) break;
      out_.erase(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(n));
    }
    if (ended_ && out_.empty() && inFlight_ == 0) {
      flow_->Close();
      done();
    }
  }
  void done() {
    // Detached at once to stop further calls, while the erase, which destroys this object, waits
    // until the current call has returned.
    flow_->SetHandler(nullptr);
    d_.deps_.loop->Post([&d = d_, alive = std::weak_ptr<bool>(d_.alive_), self = this] {
      if (alive.lock()) d.dnsTcp_.erase(self);
    });
  }
  Dispatcher& d_;
  std::shared_ptr<TcpFlow> flow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<uint8_t> in_, out_;
  int inFlight_ = 0;
  bool ended_ = false;
};

Dispatcher::Dispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {
  if (!deps_.log) deps_.log = [](int, const std::string&) {};
  // Checking at a quarter of the limit bounds the delay: with 60 s, sweeps run every 15 s and an
  // idle session lasts at most about 75 s.
  sweep_ = deps_.loop->After(deps_.udpIdle / 4, [this] { sweepUdp(); });
}

Dispatcher::~Dispatcher() {
  *alive_ = false;
  // Expires the weak copies before the maps are cleared, so a session that reports during its
  // destruction cannot erase from a map being emptied.
  alive_.reset();
  deps_.loop->Cancel(sweep_);
  tcp_.clear();
  dnsTcp_.clear();
  udp_.clear();
}

void Dispatcher::sweepUdp() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(udp_, [&](const auto& kv) { return now - kv.second->Last() > deps_.udpIdle; });
  sweep_ = deps_.loop->After(deps_.udpIdle / 4, [this] { sweepUdp(); });
}

std::optional<Destination> Dispatcher::DestinationOf(const Endpoint& dst) const {
  Destination d;
  d.port = dst.port;
  if (deps_.fakeIp && deps_.fakeIp->Contains(dst.addr)) {
    auto name = deps_.fakeIp->Lookup(dst.addr);
    // A fake address without a name stands for no real host, so there is no destination to try.
    if (!name) return std::nullopt;
    // The ip stays empty: the fake address means nothing outside, so the outbound has to go by
    // name.
    d.domain = *name;
    return d;
  }
  d.ip.assign(dst.addr.bytes.begin(), dst.addr.bytes.begin() + static_cast<ptrdiff_t>(dst.addr.Size()));
  if (deps_.names) {
    if (auto name = deps_.names->Lookup(dst.addr)) d.domain = *name;
  }
  return d;
}

Outbound* Dispatcher::pick(const Destination& dest, const char* network, const Endpoint& src) {
  const auto decision = deps_.rules->Match(dest);
  Outbound* ob = deps_.outboundFor(*decision.proxy);
  deps_.log(kDebug, fmt::format("[{}] {} --> {} using {}", network, src.String(), HostPort(dest),
                                decision.proxy->name));
  return ob;
}

void Dispatcher::OnTcp(std::shared_ptr<TcpFlow> flow) {
  const FlowKey key = flow->Flow();
  if (deps_.dns && deps_.hijack.MatchesTcp(key.dst)) {
    auto s = std::make_unique<DnsOverTcp>(*this, std::move(flow));
    dnsTcp_.emplace(s.get(), std::move(s));
    return;
  }
  auto dest = DestinationOf(key.dst);
  if (!dest) {
    deps_.log(kDebug, fmt::format("[TCP] {} --> {}: fake address without a name", key.src.String(),
                                  key.dst.String()));
    flow->Abort();
    return;
  }
  Outbound* ob = pick(*dest, "TCP", key.src);
  if (!ob) {
    flow->Abort();
    return;
  }
  auto s = std::make_unique<TcpSession>(
      *deps_.loop, std::move(flow),
      [this, alive = std::weak_ptr<bool>(alive_)](TcpSession* done) {
        if (alive.lock()) tcp_.erase(done);
      },
      [log = deps_.log, what = fmt::format("[TCP] {} --> {}", key.src.String(), HostPort(*dest))](
          const Error& err) { log(kWarning, fmt::format("{}: {}", what, err.Text())); });
  TcpSession* raw = s.get();
  tcp_.emplace(raw, std::move(s));
  raw->Start(*ob, *dest);
}

void Dispatcher::OnUdp(const FlowKey& flow, std::vector<uint8_t> payload) {
  if (deps_.dns && deps_.hijack.MatchesUdp(flow.dst)) {
    // Captures sendUdp and the swapped key instead of this, so a late answer does not touch the
    // dispatcher.
    deps_.dns->Query(std::move(payload), [send = deps_.sendUdp, back = FlowKey{flow.dst, flow.src}](
                                             std::vector<uint8_t> answer) { send(back, answer); });
    return;
  }
  // The rules are matched on a flow's first packet; later ones reuse the session until it fails or
  // is swept.
  if (auto it = udp_.find(flow); it != udp_.end()) {
    it->second->Send(payload);
    return;
  }
  auto dest = DestinationOf(flow.dst);
  if (!dest) return;
  Outbound* ob = pick(*dest, "UDP", flow.src);
  if (!ob) return;
  auto s = std::make_unique<UdpSession>(*this, flow);
  UdpSession* raw = s.get();
  udp_.emplace(flow, std::move(s));
  raw->Open(*ob, *dest);
  // raw is still valid even if Open reported an error, because OnError defers the erase.
  raw->Send(payload);
}

void Dispatcher::OnDeviceError(const std::string& text) { deps_.log(kError, text); }

}  // namespace tavrio::proxycore
