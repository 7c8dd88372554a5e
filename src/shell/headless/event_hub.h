// Fans named events out to every connected event stream without a thread per
// stream: a stream takes what is queued or, when nothing is, parks itself
// and is woken (through the callback it gave) when something arrives.
//
// Each subscriber has a bounded queue: a stream that stops reading loses its
// oldest events instead of holding memory without limit. Queued items are
// whole server-sent-event frames ("data: ...\n\n" or a ": ping\n\n" comment).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace tavrio::shell {

class EventHub {
 public:
  static constexpr size_t maxQueued = 256;

  class Subscription {
   public:
    enum class Took { Some, Parked, Closed };
    // Appends every queued frame to `out` (Some). With nothing queued:
    // Closed once the hub is closed, else calls `park` and returns Parked;
    // the subscription's wake callback runs once when the next frame (or the
    // close) arrives. `park` and the wake callback run under the
    // subscription's lock, so a wake can never come before the park it ends.
    Took TakeOrPark(std::string& out, const std::function<void()>& park);

   private:
    friend class EventHub;
    void push(std::string frame);  // with mu held
    void wakeLocked();

    std::mutex mu;
    std::deque<std::string> queue;
    bool closed = false;
    bool parked = false;
    std::function<void()> wake;
  };

  // A new subscriber whose `wake` ends a park (see TakeOrPark), or nullptr
  // when the hub is closed or `limit` streams are already open.
  std::shared_ptr<Subscription> Subscribe(size_t limit, std::function<void()> wake);
  void Unsubscribe(const std::shared_ptr<Subscription>& s);
  // Queues `message` (one JSON text) as a data frame for every subscriber.
  void Publish(std::string_view message);
  // Queues a keep-alive comment for every subscriber with nothing queued, so
  // parked streams write now and then and notice clients that went away.
  void Ping();
  // Wakes and ends every subscriber; later subscriptions are refused.
  void Close();
  size_t Subscribers() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Subscription>> subs_;
  bool closed_ = false;
};

}  // namespace tavrio::shell
