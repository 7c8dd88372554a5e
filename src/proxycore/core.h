// The proxy core: an in-process, rule-based proxy engine that runs one
// configuration document at a time (proxies, rules, DNS and a TUN inbound).
// The VLESS tunnel manager is its only user.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "proxycore/log_subscription.h"

namespace tavrio::proxycore {

// One engine per process (DefaultCore); the manager receives it injected, so
// tests hand in a double. Every operation is thread-safe.
class Core {
 public:
  virtual ~Core() = default;

  // The folder the core keeps its files in (caches, downloaded data). Set
  // once at start-up; later applies use it.
  virtual void SetHomeDir(const std::string& dir) = 0;

  // Parses the document (JSON or YAML) and, when it is valid and every part
  // of it can be run, replaces what runs now with it: the proxies, the rules,
  // DNS and the TUN inbound named by the document's "tun"."device". An
  // invalid document, or one asking for something the core cannot do, fails
  // with an error naming it and changes nothing that runs.
  [[nodiscard]] virtual Status ParseAndApply(std::string_view document) = 0;

  // Stops everything the last apply started, the TUN inbound included.
  // Idempotent.
  virtual void Shutdown() = 0;

  // Forgets the TUN settings of the last apply, so the next apply creates
  // the TUN inbound afresh even when its settings did not change.
  virtual void ClearTunRecord() = 0;

  // Subscribes to the log stream: events with a level (LogLevel) and a text
  // until the subscription ends. End it with Unsubscribe.
  [[nodiscard]] virtual std::shared_ptr<LogSubscription> SubscribeLogs() = 0;
  virtual void Unsubscribe(const std::shared_ptr<LogSubscription>& sub) = 0;
};

// The process-wide engine; created on first use and never destroyed.
std::shared_ptr<Core> DefaultCore();

}  // namespace tavrio::proxycore
