#include "proxycore/engine/proxy_probe.h"

#include <cerrno>
#include <random>

#include "base/gofmt.h"
#include "base/sys_error.h"
#include "proxycore/dns/dns_message.h"

namespace tavrio::proxycore {

namespace {

// Whether `err` is the server ending the request's connection before any
// answer: a close (FIN) or a reset.
bool ClosedWithoutAnswer(const Error& err) {
  if (err.Find<ClosedBeforeAnswer>()) return true;
  const int code = ErrnoOf(err);
  return code == ECONNRESET || code == EPIPE;
}

}  // namespace

ProxyProbe::ProxyProbe(EventLoop& loop, Outbound& outbound, Options options, Done done)
    : loop_(loop),
      outbound_(outbound),
      options_(std::move(options)),
      done_(std::move(done)),
      deadline_(std::chrono::steady_clock::now() + options_.limit) {
  timer_ = loop_.After(options_.limit, [this] {
    timer_ = 0;
    finish(Error("no connection within " + gofmt::FormatDuration(options_.limit)));
  });
  stream_ = outbound_.OpenStream(options_.server, streamSide_);
}

ProxyProbe::~ProxyProbe() {
  if (timer_) loop_.Cancel(timer_);
}

void ProxyProbe::streamFailed(const Error& err) {
  if (!open_) finish(err);  // the transport's own failure; once open, only the request counts
}

void ProxyProbe::requestFailed(const Error& err) {
  if (ClosedWithoutAnswer(err)) {
    finish(Error("the server closed the connection before answering: wrong user id?"));
  } else {
    finish(err);
  }
}

void ProxyProbe::opened() {
  if (open_ || finished_) return;
  open_ = true;
  if (timer_) loop_.Cancel(timer_);
  timer_ = 0;
  // The stream is dropped before its request would go out alone.
  releaseLater();
  if (!options_.nameserver) {
    finish(Verdict::NotAsked);
    return;
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  const auto window = std::min(options_.window, left);
  if (window <= std::chrono::milliseconds(0)) {
    finish(Verdict::NoAnswer);
    return;
  }
  timer_ = loop_.After(window, [this] {
    timer_ = 0;
    finish(Verdict::NoAnswer);
  });
  // The root's A record: a query any resolver answers at once, naming nothing of the user's.
  const auto id = static_cast<uint16_t>(std::random_device{}());
  const auto query = dns::BuildQuery(id, "", dns::kTypeA);
  datagrams_ = outbound_.OpenDatagrams(*options_.nameserver, requestSide_);
  datagrams_->Send(query);
}

void ProxyProbe::finish(Result<Verdict> result) {
  if (finished_) return;
  finished_ = true;
  if (timer_) loop_.Cancel(timer_);
  timer_ = 0;
  releaseLater();
  done_(std::move(result));
}

void ProxyProbe::releaseLater() {
  loop_.Post([this, alive = life_.Watch()] {
    if (alive.expired()) return;
    if (open_) stream_.reset();
    if (finished_) datagrams_.reset();
  });
}

}  // namespace tavrio::proxycore
