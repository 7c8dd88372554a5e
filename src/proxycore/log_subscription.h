// One subscriber's view of the proxy core's log stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tavrio::proxycore {

// The levels of the stream. Other values may arrive from outside cores; their
// name is "unknown".
enum LogLevel : int { LevelDebug = 0, LevelInfo = 1, LevelWarning = 2, LevelError = 3, LevelSilent = 4 };

// "debug", "info", "warning", "error", "silent", else "unknown".
const char* LevelName(int level);

struct LogEvent {
  int level = LevelInfo;
  std::string text;
};

// A queue of events between the stream (producer) and one reader. Thread-safe.
class LogSubscription {
 public:
  explicit LogSubscription(size_t queueLimit) : limit_(queueLimit == 0 ? 1 : queueLimit) {}

  // Blocks until an event is queued or the subscription has ended; after the
  // end the queued events are still returned, then nothing.
  [[nodiscard]] std::optional<LogEvent> Next();
  // Queues an event; past the limit the oldest queued event is dropped (the
  // producer never waits for a slow reader). Ignored after the end.
  void Deliver(LogEvent ev);
  // Ends the subscription and wakes a blocked Next.
  void End();
  [[nodiscard]] bool Ended();
  // Events dropped because the reader fell behind.
  [[nodiscard]] size_t Dropped();

 private:
  const size_t limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEvent> queue_;
  size_t dropped_ = 0;
  bool ended_ = false;
};

}  // namespace tavrio::proxycore
