// The configuration's PreUp/PostUp/PreDown/PostDown commands. They run only
// when the machine-wide policy file holds a non-zero integer; otherwise they
// are logged as skipped and count as success.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavrio::tunnelservice {

inline constexpr const char* kScriptPolicyPath = "/etc/amneziawg/DangerousScriptExecution";
// How long one script command may run before its process group is killed
// and it counts as failed; short enough that PreDown, the DNS revert and
// PostDown together end within the runner's 30-second shut-down watchdog.
inline constexpr std::chrono::milliseconds kScriptTimeout{10000};

// Whether the policy file at `path` holds a non-zero integer (white space
// around it allowed). A missing or unreadable file is "no".
bool ScriptExecutionAllowed(const std::string& path = kScriptPolicyPath);

// Empty command: nothing. Not allowed: logs
//   "Skipping execution of script, because dangerous script execution is safely disabled: %#q".
// Allowed: logs "Executing: %#q", runs `/bin/sh -c command` with
// AMNEZIAWG_TUNNEL_NAME=<tunnelName> added to the environment and standard
// input from /dev/null, logs each output line as "cmd> %s", and fails when
// the exit status is not 0 (after logging "Command error exit status: %d")
// or when it runs longer than kScriptTimeout (its process group is killed).
// The caller must hold no lock that other threads need.
[[nodiscard]] Status runScriptCommand(const std::string& command, const std::string& tunnelName,
                                      const std::string& policyPath = kScriptPolicyPath);

}  // namespace tavrio::tunnelservice
