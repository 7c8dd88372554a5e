// Command-line switches of the program. Only the arguments after the program
// name count; each switch is one whole argument, matched exactly, anywhere.
//   --uninstall [--silent]   run the uninstaller instead of the UI
//   --wait-pid PID           wait up to 10 s for that process to end first
//   --proxy URL | --proxy=URL  send default HTTP traffic through a proxy
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tavrio::core {

// The process's arguments after the program name; set once by main().
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// The uninstaller that handleCLI runs: (product key, silent flag).
using Uninstaller = std::function<void(const std::string& productName, bool silent)>;
void SetUninstaller(Uninstaller u);

// Whether a run may install itself into the user's data folder: the given
// default (the window shell: yes; the headless bridge: no, since a relaunched
// copy would answer on another address), unless the environment variable
// TAVRIO_SELF_INSTALL is "0" (never) or "1" (always), a development aid.
void SetSelfInstallDefault(bool enabled);
bool SelfInstallEnabled();

// True when it ran the uninstaller (the caller then ends without a window).
bool handleCLI(const std::string& productName);

// Waits for the process named by "--wait-pid" to end, at most `limit`.
// Unparsable ids and processes that cannot be opened are ignored silently;
// a time-out logs "[startup] timed out waiting for pid N to exit".
void waitForParentExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The proxy address of the first "--proxy=X" or "--proxy X", or "".
std::string extractProxyArg(const std::vector<std::string>& args);

// Applies "--proxy" to the process-wide default HTTP transport (HTTP/1.1
// only). An address without scheme or host logs
// "[dev-proxy] invalid --proxy url: %q" and ends the process with status 1.
void applyDevProxy();

// Development aid: when TAVRIO_CA_FILE names a PEM file, the process-wide
// default HTTP transport trusts only the certificates in it (a local
// stand-in's own certificate), instead of the system's.
void applyDevCAFile();

// The proxy URL with any password replaced by "xxxxx", for log lines.
std::string redactURL(const std::string& url);

}  // namespace tavrio::core
