/*
 * Fans each published event out to one bounded queue per subscriber, which a reader drains through
 * Next. The stream's mutex guards the subscriber list and each subscription's mutex its own queue.
 * Publish takes the first and then the second, so code holding a subscription's mutex must not
 * call into the stream.
 */
#include "proxycore/log_stream.h"

#include <algorithm>

namespace tavrio::proxycore {

const char* LevelName(int level) {
  switch (level) {
    case LevelDebug:
      return "debug";
    case LevelInfo:
      return "info";
    case LevelWarning:
      return "warning";
    case LevelError:
      return "error";
    case LevelSilent:
      return "silent";
    default:
      return "unknown";
  }
}

std::optional<LogEvent> LogSubscription::Next() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return !queue_.empty() || ended_; });
  // Empty here means ended: events queued before the end are handed out first.
  if (queue_.empty()) return std::nullopt;
  LogEvent ev = std::move(queue_.front());
  queue_.pop_front();
  return ev;
}

void LogSubscription::Deliver(LogEvent ev) {
  {
    std::lock_guard lk(mu_);
    if (ended_) return;
    // With a limit of 2 and a, b queued, delivering c leaves b, c and raises dropped_ by one.
    if (queue_.size() >= limit_) {
      queue_.pop_front();
      ++dropped_;
    }
    queue_.push_back(std::move(ev));
  }
  cv_.notify_one();
}

void LogSubscription::End() {
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool LogSubscription::Ended() {
  std::lock_guard lk(mu_);
  return ended_;
}

size_t LogSubscription::Dropped() {
  std::lock_guard lk(mu_);
  return dropped_;
}

LogStream::~LogStream() { CloseAll(); }

std::shared_ptr<LogSubscription> LogStream::Subscribe(size_t queueLimit) {
  auto sub = std::make_shared<LogSubscription>(queueLimit);
  std::lock_guard lk(mu_);
  subs_.push_back(sub);
  return sub;
}

void LogStream::Unsubscribe(const std::shared_ptr<LogSubscription>& sub) {
  {
    std::lock_guard lk(mu_);
    std::erase(subs_, sub);
  }
  if (sub) sub->End();
}

void LogStream::Publish(int level, std::string text) {
  std::lock_guard lk(mu_);
  if (subs_.empty()) return;
  for (size_t i = 0; i + 1 < subs_.size(); ++i) subs_[i]->Deliver(LogEvent{level, text});
  // The last subscriber takes the text without a copy.
  subs_.back()->Deliver(LogEvent{level, std::move(text)});
}

void LogStream::CloseAll() {
  std::vector<std::shared_ptr<LogSubscription>> subs;
  {
    std::lock_guard lk(mu_);
    // Emptying the list under the lock lets End run outside it, and a Publish that comes later
    // finds no subscriber.
    subs.swap(subs_);
  }
  for (auto& s : subs) s->End();
}

}  // namespace tavrio::proxycore
