/*
 * Turns a document's text into a running Engine. ParseAndApply parses and checks before it takes
 * mu_, then replaces the engine and the TUN record under that lock. DefaultCore gives callers one
 * shared instance.
 */
#include "proxycore/engine_core.h"

#include <fmt/format.h>

#include "proxycore/config/parse.h"
#include "proxycore/engine/engine.h"

namespace tavrio::proxycore {

EngineCore::EngineCore(EngineCoreOptions opts) : opts_(std::move(opts)) {}

// The engine has to go while logs_ still exists, because its log callback publishes there and
// members are destroyed in reverse order, logs_ before engine_.
EngineCore::~EngineCore() { Shutdown(); }

void EngineCore::SetHomeDir(const std::string& dir) {
  std::lock_guard lk(mu_);
  homeDir_ = dir;
}

Status EngineCore::ParseAndApply(std::string_view document) {
  auto publish = [this](int level, const std::string& text) { logs_.Publish(level, text); };
  auto doc = config::ParseDocument(document, publish);
  if (!doc) return doc.error();
  auto shared = std::make_shared<const config::Document>(std::move(*doc));
  if (auto st = Engine::Check(*shared); !st) return st.error();

  std::lock_guard lk(mu_);
  // The old engine is gone before the new one starts, so the two never overlap. If the start
  // fails, engine_ and tunRecord_ both stay empty.
  engine_.reset();
  tunRecord_.reset();
  EngineEnv env;
  env.log = publish;
  env.journalDir = opts_.journalDir;
  env.makeOutbound = &MakeOutbound;
  auto engine = Engine::Start(shared, std::move(env));
  if (!engine) return engine.error();
  engine_ = std::move(*engine);
  tunRecord_ = shared->tun;
  return OK();
}

void EngineCore::Shutdown() {
  std::lock_guard lk(mu_);
  engine_.reset();
}

void EngineCore::ClearTunRecord() {
  std::lock_guard lk(mu_);
  tunRecord_.reset();
}

std::optional<config::TunSettings> EngineCore::TunRecord() {
  std::lock_guard lk(mu_);
  return tunRecord_;
}

std::shared_ptr<Core> DefaultCore() {
  // Never destroyed: the log forwarding of the tunnel manager reads from it
  // for the life of the process.
  static auto* core = new std::shared_ptr<Core>(std::make_shared<EngineCore>());
  return *core;
}

}  // namespace tavrio::proxycore
