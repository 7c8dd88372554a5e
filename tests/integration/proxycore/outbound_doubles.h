// Outbounds for tests of the engine's inbound side: an echo (every stream
// and datagram session sends back what it gets, with a small queue so that
// back-pressure is exercised both ways) that records the destinations it was
// asked for, and a refusal like REJECT's.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "proxycore/outbound/outbound.h"

namespace tavrio::testing {

using proxycore::Destination;

// Stands in for the outbound side of the engine: opening a stream or session first records name,
// destination and kind in a shared log, then returns an object bound to the event loop or to
// nothing at all. Callbacks to the handler are made from tasks posted to the loop, not inside the
// opening call, and each task holds a weak pointer that expires with its owner, so late tasks do
// nothing. The echo stream's queue and flags have no lock, so its calls must not overlap the
// loop's tasks.
struct Opened {
  std::string proxy;
  Destination dest;
  bool udp = false;
};

// Shared by every double of one test; read from the test thread.
class OpenLog {
 public:
  void Add(Opened o) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(o));
  }
  // Returns a copy made under the lock, so a test can walk it while the loop adds more entries.
  std::vector<Opened> All() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::vector<Opened> log_;
};

class EchoStream final : public proxycore::OutboundStream {
 public:
  static constexpr size_t kHigh = 128 * 1024;
  static constexpr size_t kLow = 32 * 1024;

  EchoStream(proxycore::EventLoop& loop, proxycore::StreamHandler& h) : loop_(loop), h_(h) {
    loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (alive.lock()) h_.OnOpen();
    });
  }
  bool Write(std::span<const uint8_t> data) override {
    // All of the data is taken even when the result is false; the result only asks the caller to
    // hold further writes.
    queue_.insert(queue_.end(), data.begin(), data.end());
    schedule();
    // Once past the mark it stays "stop" until OnWritable.
    if (queue_.size() > kHigh) full_ = true;
    return !full_;
  }
  void ShutdownWrite() override {
    ended_ = true;
    schedule();
  }
  void PauseReading(bool paused) override {
    paused_ = paused;
    if (!paused) schedule();
  }

 private:
  void schedule() {
    if (scheduled_) return;
    scheduled_ = true;
    loop_.Post([this, alive = std::weak_ptr<bool>(alive_)] {
      if (!alive.lock()) return;
      // Cleared before pumping, so a Write from inside a callback can post the next run.
      scheduled_ = false;
      pump();
    });
  }
  // Hands the queue back in pieces while the inbound reads.
  void pump() {
    while (!paused_ && !queue_.empty()) {
      const size_t n = std::min<size_t>(queue_.size(), 16 * 1024);
      // A copy taken out of the queue before the callback, since a Write from within OnData may
      // grow queue_ and move its storage.
      std::vector<uint8_t> piece(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<ptrdiff_t>(n));
      auto alive = std::weak_ptr<bool>(alive_);
      h_.OnData(piece);
      // The handler may have destroyed this stream in OnData; no member may be touched then.
      if (!alive.lock()) return;
    }
    // With 140 KiB queued and a pause after six pieces of 16 KiB, 44 KiB remain and writing stays
    // stopped; after a seventh, 28 KiB remain, below kLow, and OnWritable goes out.
    if (full_ && queue_.size() < kLow) {
      full_ = false;
      h_.OnWritable();
    }
    // The end waits for the last queued byte and goes out once, though later runs may pass here
    // again.
    if (queue_.empty() && ended_ && !endSent_) {
      endSent_ = true;
      h_.OnEnd();
    }
  }
  proxycore::EventLoop& loop_;
  proxycore::StreamHandler& h_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::vector<uint8_t> queue_;
  bool scheduled_ = false, paused_ = false, full_ = false, ended_ = false, endSent_ = false;
};

class EchoDatagrams final : public proxycore::OutboundDatagrams {
 public:
  EchoDatagrams(proxycore::EventLoop& loop, proxycore::DatagramHandler& h) : loop_(loop), h_(h) {}
  void Send(std::span<const uint8_t> payload) override {
    // The payload is copied because the caller's span need not outlive this call; one task per
    // Send keeps datagram boundaries.
    loop_.Post([this, alive = std::weak_ptr<bool>(alive_),
                p = std::vector<uint8_t>(payload.begin(), payload.end())] {
      if (alive.lock()) h_.OnDatagram(p);
    });
  }

 private:
  proxycore::EventLoop& loop_;
  proxycore::DatagramHandler& h_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class EchoOutbound final : public proxycore::Outbound {
 public:
  EchoOutbound(std::string name, proxycore::EventLoop& loop, std::shared_ptr<OpenLog> log)
      : name_(std::move(name)), loop_(loop), log_(std::move(log)) {}
  std::unique_ptr<proxycore::OutboundStream> OpenStream(const Destination& d,
                                                        proxycore::StreamHandler& h) override {
    log_->Add({name_, d, false});
    return std::make_unique<EchoStream>(loop_, h);
  }
  std::unique_ptr<proxycore::OutboundDatagrams> OpenDatagrams(const Destination& d,
                                                              proxycore::DatagramHandler& h) override {
    log_->Add({name_, d, true});
    return std::make_unique<EchoDatagrams>(loop_, h);
  }

 private:
  std::string name_;
  proxycore::EventLoop& loop_;
  std::shared_ptr<OpenLog> log_;
};

// Fails every stream and session on the loop, as REJECT does.
class RefusingOutbound final : public proxycore::Outbound {
 public:
  RefusingOutbound(proxycore::EventLoop& loop, std::shared_ptr<OpenLog> log)
      : loop_(loop), log_(std::move(log)) {}
  struct Stream final : proxycore::OutboundStream {
    Stream(proxycore::EventLoop& loop, proxycore::StreamHandler& h) {
      loop.Post([&h, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.lock()) h.OnError(Error("rejected"));
      });
    }
    // Claims room so the caller does not wait for an OnWritable, which this stream never sends.
    bool Write(std::span<const uint8_t>) override { return true; }
    void ShutdownWrite() override {}
    void PauseReading(bool) override {}
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  };
  // Keeps no handler, so a refused session reports nothing and its payloads vanish.
  struct Datagrams final : proxycore::OutboundDatagrams {
    void Send(std::span<const uint8_t>) override {}
  };
  std::unique_ptr<proxycore::OutboundStream> OpenStream(const Destination& d,
                                                        proxycore::StreamHandler& h) override {
    log_->Add({"REJECT", d, false});
    return std::make_unique<Stream>(loop_, h);
  }
  std::unique_ptr<proxycore::OutboundDatagrams> OpenDatagrams(const Destination& d,
                                                              proxycore::DatagramHandler&) override {
    log_->Add({"REJECT", d, true});
    return std::make_unique<Datagrams>();
  }

 private:
  proxycore::EventLoop& loop_;
  std::shared_ptr<OpenLog> log_;
};

}  // namespace tavrio::testing
