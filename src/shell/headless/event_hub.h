// Fans named events out to every connected event stream. Each subscriber
// has a bounded queue: a stream that stops reading loses its oldest events
// instead of holding memory without limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace tavrio::shell {

class EventHub {
 public:
  static constexpr size_t maxQueued = 256;

  class Subscription {
   public:
    // The next message, or nullopt after `wait` without one. Closed() tells
    // whether the hub was closed (the stream should then end).
    std::optional<std::string> Next(std::chrono::milliseconds wait);
    bool Closed() const;

   private:
    friend class EventHub;
    mutable std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> queue;
    bool closed = false;
  };

  // A new subscriber, or nullptr when the hub is closed or `limit` streams
  // are already open.
  std::shared_ptr<Subscription> Subscribe(size_t limit);
  void Unsubscribe(const std::shared_ptr<Subscription>& s);
  // Queues `message` for every subscriber.
  void Publish(const std::string& message);
  // Wakes and ends every subscriber; later subscriptions are refused.
  void Close();
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace tavrio::shell
