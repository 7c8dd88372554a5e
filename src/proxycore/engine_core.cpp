#include "proxycore/engine_core.h"

#include <fmt/format.h>

#include "proxycore/config/parse.h"

namespace tavrio::proxycore {

void EngineCore::SetHomeDir(const std::string& dir) {
  std::lock_guard lk(mu_);
  homeDir_ = dir;
}

Status EngineCore::ParseAndApply(std::string_view document) {
  auto doc = config::ParseDocument(
      document, [this](int level, const std::string& text) { logs_.Publish(level, text); });
  if (!doc) return doc.error();
  return Error(kEngineUnavailable);
}

std::shared_ptr<Core> DefaultCore() {
  // Never destroyed: the log forwarding of the tunnel manager reads from it
  // for the life of the process.
  static auto* core = new std::shared_ptr<Core>(std::make_shared<EngineCore>());
  return *core;
}

}  // namespace tavrio::proxycore
