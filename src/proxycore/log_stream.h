// The proxy core's log stream: events with a level and a text, delivered to
// every subscriber until its subscription ends.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "proxycore/log_subscription.h"

namespace tavrio::proxycore {

// Thread-safe. Publishing never blocks: a subscriber that falls more than its
// queue limit behind loses its oldest events (see LogSubscription).
class LogStream {
 public:
  LogStream() = default;
  // Ends every subscription still open.
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  [[nodiscard]] std::shared_ptr<LogSubscription> Subscribe(size_t queueLimit = 1024);
  // Ends the subscription (its Next returns nothing once drained) and stops
  // delivering to it. Unknown subscriptions are ignored.
  void Unsubscribe(const std::shared_ptr<LogSubscription>& sub);
  void Publish(int level, std::string text);
  // Ends every subscription.
  void CloseAll();

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<LogSubscription>> subs_;
};

}  // namespace tavrio::proxycore
