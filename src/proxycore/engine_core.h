// The process's own proxy core: each apply checks the document and then runs
// it as an Engine (TUN inbound, outbounds, DNS, rules, routes), replacing the
// engine that ran before.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "proxycore/config/document.h"
#include "proxycore/core.h"
#include "proxycore/log_stream.h"

namespace tavrio::proxycore {

class Engine;

struct EngineCoreOptions {
  // Where the engine journals its route changes; empty: the tunnel
  // service's state folder.
  std::string journalDir;
};

class EngineCore final : public Core {
 public:
  explicit EngineCore(EngineCoreOptions opts = {});
  ~EngineCore() override;

  void SetHomeDir(const std::string& dir) override;
  // A document the parser or the engine's checks refuse fails with their
  // error and leaves the running engine alone. Otherwise the running engine
  // is stopped and the new one started in the calling thread's network
  // namespace; when that fails nothing runs and the error says what failed.
  // Every apply creates the TUN inbound afresh.
  [[nodiscard]] Status ParseAndApply(std::string_view document) override;
  void Shutdown() override;
  // Forgets the TUN settings of the last apply. Applies never carry a TUN
  // inbound over from the engine before, so the next apply creates it
  // afresh with or without this.
  void ClearTunRecord() override;
  [[nodiscard]] std::shared_ptr<LogSubscription> SubscribeLogs() override { return logs_.Subscribe(); }
  void Unsubscribe(const std::shared_ptr<LogSubscription>& sub) override { logs_.Unsubscribe(sub); }

  // The TUN settings of the running engine's apply; nothing after Shutdown
  // or ClearTunRecord.
  std::optional<config::TunSettings> TunRecord();

 private:
  const EngineCoreOptions opts_;
  std::mutex mu_;
  std::string homeDir_;
  std::unique_ptr<Engine> engine_;
  std::optional<config::TunSettings> tunRecord_;
  LogStream logs_;
};

}  // namespace tavrio::proxycore
