// What a tunnel runner uses of the system; every member has a production
// default (see DefaultRunnerOptions), tests replace some.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "conf/resolver.h"
#include "conn/bind.h"
#include "tun/device.h"
#include "tunnelservice/net_env.h"
#include "tunnelservice/script_command.h"
#include "tunnelservice/uapi_listener.h"

namespace tavrio::tunnelservice {

struct RunnerOptions {
  // Network tables, notifications, DNS and the journal. Members left empty
  // are made per run: rtnetlink in the runner's network namespace, the DNS
  // fallback chain, and the journal at DefaultJournalPath(tunnel name).
  NetEnv net;
  std::function<Result<std::shared_ptr<tun::Device>>(const std::string& name, int mtu)> createTun;
  std::function<std::shared_ptr<conn::Bind>()> newBind;
  conf::Resolver* resolver = nullptr;  // nullptr: the system's
  std::string socketDir = kSocketDirectory;
  std::string scriptPolicy = kScriptPolicyPath;
  std::string resolvConfPath = "/etc/resolv.conf";
  bool ringLog = true;                 // start the process-wide ring log
  bool inlineCrypto = false;           // the engine's single-thread path (device::Device::Options)
  std::chrono::milliseconds shutdownWatchdog{30000};
  // Called when the clean-up hangs past the watchdog, after the stacks were
  // logged. Default: end the process with exit code 777 (seen as 9 by a
  // parent on Linux, where exit codes have 8 bits).
  std::function<void()> onDeadlock;
  // Time since boot; default CLOCK_BOOTTIME.
  std::function<std::chrono::milliseconds()> uptime;
  std::function<void(std::chrono::milliseconds)> sleep;
};

RunnerOptions DefaultRunnerOptions();

}  // namespace tavrio::tunnelservice
