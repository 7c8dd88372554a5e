// Forwards the proxy core's log stream into the process log and remembers
// the last TUN error it reported.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "proxycore/core.h"

namespace tavrio::vless {

// One forwarder per core, shared by every manager of that core: For() starts
// it on first use (one subscription, one thread) and hands the same one out
// while anybody holds it. Each event becomes the log line
// "[mihomo] <level name> <text>" (the text on one line, at most 4 KiB); an error-level event whose text
// contains "TUN" is remembered as the last TUN error first. When the stream ends the forwarder unsubscribes
// and its thread stops; destroying the forwarder ends the subscription and joins the thread.
class LogForwarder {
 public:
  static std::shared_ptr<LogForwarder> For(const std::shared_ptr<proxycore::Core>& core);

  explicit LogForwarder(std::shared_ptr<proxycore::Core> core);
  ~LogForwarder();
  LogForwarder(const LogForwarder&) = delete;
  LogForwarder& operator=(const LogForwarder&) = delete;

  void ClearLastTunError();
  // Empty when none was seen since the last clear.
  std::string LastTunError();

 private:
  void run();

  std::shared_ptr<proxycore::Core> core_;
  std::shared_ptr<proxycore::LogSubscription> sub_;
  std::mutex mu_;
  std::string lastTunError_;
  std::thread thread_;
};

}  // namespace tavrio::vless
