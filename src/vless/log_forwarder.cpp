/*
 * Runs one reader thread per core that copies log events to the process log and keeps the latest
 * TUN error under a mutex, for other threads to clear and read.
 */
#include "vless/log_forwarder.h"

#include <map>

#include "base/log.h"
#include "base/log_text.h"

namespace tavrio::vless {

namespace {
constexpr size_t kMaxEventBytes = 4096;
}  // namespace

std::shared_ptr<LogForwarder> LogForwarder::For(const std::shared_ptr<proxycore::Core>& core) {
  static std::mutex mu;
  // Weak pointers let a forwarder end with its last holder. A live one holds its core, so that
  // core's address cannot be reused as a key meanwhile.
  static auto* forwarders = new std::map<proxycore::Core*, std::weak_ptr<LogForwarder>>();
  std::lock_guard lk(mu);
  std::erase_if(*forwarders, [](const auto& kv) { return kv.second.expired(); });
  auto& slot = (*forwarders)[core.get()];
  if (auto existing = slot.lock()) return existing;
  auto f = std::make_shared<LogForwarder>(core);
  slot = f;
  return f;
}

LogForwarder::LogForwarder(std::shared_ptr<proxycore::Core> core)
    : core_(std::move(core)), sub_(core_->SubscribeLogs()) {
  // Started in the body, when every member that run() uses is already built.
  thread_ = std::thread([this] { run(); });
}

LogForwarder::~LogForwarder() {
  // Must come before the join: run() leaves its loop only when Next() comes back empty.
  core_->Unsubscribe(sub_);
  if (thread_.joinable()) thread_.join();
}

void LogForwarder::run() {
  while (auto ev = sub_->Next()) {
    if (ev->level == proxycore::LevelError && ev->text.find("TUN") != std::string::npos) {
      std::lock_guard lk(mu_);
      lastTunError_ = ev->text;
    }
    // The core's texts carry names from the network (domains, server
    // answers): one line each, bounded, so they cannot forge log lines.
    log::Logf("[mihomo] {} {}", proxycore::LevelName(ev->level), log::SingleLine(ev->text, kMaxEventBytes));
  }
  core_->Unsubscribe(sub_);
}

void LogForwarder::ClearLastTunError() {
  std::lock_guard lk(mu_);
  lastTunError_.clear();
}

std::string LogForwarder::LastTunError() {
  std::lock_guard lk(mu_);
  return lastTunError_;
}

}  // namespace tavrio::vless
