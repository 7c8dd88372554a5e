/*
 * Runs a configuration's script commands through the shell, but only after reading the policy file
 * anew for each command, so a changed policy applies from the next command on. A skipped command
 * reports success and so does not stop the tunnel's start or end.
 */
#include "tunnelservice/script_command.h"

#include <sstream>

#include "base/gofmt.h"
#include "base/log.h"
#include "netcfg/process.h"
#include "platform/files.h"

namespace tavrio::tunnelservice {

bool ScriptExecutionAllowed(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return false;
  std::istringstream in(*text);
  long long v = 0;
  // Text that does not begin with a number, or a number too large for long long, counts as "no".
  // So "1" and "-1" allow scripts, while "0" and "1 x" do not.
  if (!(in >> v)) return false;
  std::string rest;
  if (in >> rest) return false;  // something other than one integer
  return v != 0;
}

Status runScriptCommand(const std::string& command, const std::string& tunnelName, const std::string& policyPath) {
  // Tested before the policy, so an unset command logs nothing.
  if (command.empty()) return OK();
  if (!ScriptExecutionAllowed(policyPath)) {
    log::Logf("Skipping execution of script, because dangerous script execution is safely disabled: {}",
              gofmt::BackQuote(command));
    return OK();
  }
  log::Logf("Executing: {}", gofmt::BackQuote(command));
  netcfg::ProcessOptions opts;
  opts.extraEnv = {"AMNEZIAWG_TUNNEL_NAME=" + tunnelName};
  opts.timeout = kScriptTimeout;
  opts.onLine = [](std::string_view line) { log::Logf("cmd> {}", line); };
  auto rc = netcfg::RunProcess({"/bin/sh", "-c", command}, opts);
  if (!rc) return rc.error();
  if (*rc != 0) {
    log::Logf("Command error exit status: {}", *rc);
    return Error(fmt::format("command failed with exit status {}", *rc));
  }
  return OK();
}

}  // namespace tavrio::tunnelservice
