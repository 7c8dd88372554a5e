// The process's own proxy core. Today it reads and checks documents and
// publishes what it finds on its log stream; the engine that carries traffic
// (the TUN inbound and the outbound connections) is not built yet, so every
// apply of a valid document fails saying so.
#pragma once

#include <mutex>
#include <string>

#include "proxycore/core.h"
#include "proxycore/log_stream.h"

namespace tavrio::proxycore {

class EngineCore final : public Core {
 public:
  void SetHomeDir(const std::string& dir) override;
  // Fails with the parser's error for a document it refuses, else with
  // kEngineUnavailable. Nothing runs either way.
  [[nodiscard]] Status ParseAndApply(std::string_view document) override;
  void Shutdown() override {}
  void ClearTunRecord() override {}
  [[nodiscard]] std::shared_ptr<LogSubscription> SubscribeLogs() override { return logs_.Subscribe(); }
  void Unsubscribe(const std::shared_ptr<LogSubscription>& sub) override { logs_.Unsubscribe(sub); }

  static constexpr const char* kEngineUnavailable =
      "the VLESS engine (TUN inbound and outbound connections) is not available yet";

 private:
  std::mutex mu_;
  std::string homeDir_;
  LogStream logs_;
};

}  // namespace tavrio::proxycore
