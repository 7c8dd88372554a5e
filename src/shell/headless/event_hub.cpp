#include "shell/headless/event_hub.h"

namespace tavrio::shell {

std::optional<std::string> EventHub::Subscription::Next(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu);
  cv.wait_for(lk, wait, [&] { return closed || !queue.empty(); });
  if (queue.empty()) return std::nullopt;
  std::string m = std::move(queue.front());
  queue.pop_front();
  return m;
}

bool EventHub::Subscription::Closed() const {
  std::lock_guard lk(mu);
  return closed;
}

std::shared_ptr<EventHub::Subscription> EventHub::Subscribe(size_t limit) {
  std::lock_guard lk(mu_);
  if (closed_ || subs_.size() >= limit) return nullptr;
  auto s = std::make_shared<Subscription>();
  subs_.insert(s);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  std::lock_guard lk(mu_);
  subs_.erase(s);
}

void EventHub::Publish(const std::string& message) {
  std::lock_guard lk(mu_);
  for (const auto& s : subs_) {
    {
      std::lock_guard sl(s->mu);
      if (s->queue.size() >= maxQueued) s->queue.pop_front();
      s->queue.push_back(message);
    }
    s->cv.notify_one();
  }
}

void EventHub::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  for (const auto& s : subs_) {
    {
      std::lock_guard sl(s->mu);
      s->closed = true;
    }
    s->cv.notify_all();
  }
}

size_t EventHub::Subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

}  // namespace tavrio::shell
