/*
 * Publish and Ping push frames into each subscriber's queue, and a stream empties its own queue
 * through TakeOrPark. The hub's lock is taken before a subscription's, so the park and wake
 * callbacks, which run under the latter, must not call back into the hub.
 */
#include "shell/headless/event_hub.h"

namespace tavrio::shell {

EventHub::Subscription::Took EventHub::Subscription::TakeOrPark(std::string& out,
                                                                const std::function<void()>& park) {
  std::lock_guard lk(mu);
  if (!queue.empty()) {
    for (auto& f : queue) out += f;
    queue.clear();
    return Took::Some;
  }
  // Tested after the queue, so frames queued before Close are still handed out and the next call
  // reports Closed.
  if (closed) return Took::Closed;
  parked = true;
  park();
  return Took::Parked;
}

void EventHub::Subscription::push(std::string frame) {
  if (queue.size() >= maxQueued) queue.pop_front();
  queue.push_back(std::move(frame));
  wakeLocked();
}

void EventHub::Subscription::wakeLocked() {
  if (!parked) return;
  // Cleared before the callback, so a burst of frames wakes a parked stream once.
  parked = false;
  if (wake) wake();
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(size_t limit, std::function<void()> wake) {
  std::lock_guard lk(mu_);
  if (closed_ || subs_.size() >= limit) return nullptr;
  auto s = std::make_shared<Subscription>();
  s->wake = std::move(wake);
  subs_.insert(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lk(mu_);
  subs_.erase(s);
}

void EventHub::Publish(std::string_view message) {
  const std::string frame = "data: " + std::string(message) + "\n\n";
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    std::lock_guard sl(s->mu);
    s->push(frame);
  }
}

void EventHub::Ping() {
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    std::lock_guard sl(s->mu);
    // A stream with frames waiting will write anyway, and a ping must not push a real event out of
    // a full queue.
    if (s->queue.empty()) s->push(": ping\n\n");
  }
}

void EventHub::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (const auto& s : subs_) {
    std::lock_guard sl(s->mu);
    s->closed = true;
    s->wakeLocked();
  }
}

size_t EventHub::Subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace tavrio::shell
