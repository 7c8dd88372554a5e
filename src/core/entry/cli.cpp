/*
 * Holds the process's arguments and acts on the start-up switches in them. SetProcessArgs has to
 * run first, because handleCLI, waitForParentExit and applyDevProxy read the stored list. The two
 * apply functions change the default HTTP transport that later requests use, so they belong before
 * any traffic and before other threads start. The uninstaller is a replaceable function behind a
 * mutex, with a built-in one in place until SetUninstaller is called.
 */
#include "core/entry/cli.h"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "awg/tunnel_name.h"
#include "base/gofmt.h"
#include "base/log.h"
#include "core/entry/native_strings.h"
#include "core/install/uninstaller.h"
#include "http/transport.h"
#include "platform/process_wait.h"
#include "tun/links/stale_links.h"
#include "vless/tunnel_name.h"

namespace tavrio::core {
namespace {

std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}

std::atomic<bool> selfInstallDefault{true};

std::mutex uninstallerMu;
Uninstaller& uninstaller() {
  static Uninstaller u = [](const std::string& productName, bool silent) {
    install::UninstallOptions options;
    options.question = NativeStringsFor(productName).UninstallPrompt;
    // The name takes the place of the first "%s" by plain text replacement; a prompt without one
    // is passed on unchanged.
    if (auto at = options.question.find("%s"); at != std::string::npos)
      options.question.replace(at, 2, productName);
    // The name is captured by value, so the callback does not depend on the caller's string. Both
    // sanitizers run because an adapter may bear the AWG or the VLESS form of it.
    options.cleanupAdapters = [productName](const Context& ctx) {
      tun::CleanupStaleLinks(ctx, awg::sanitizeTunnelName(productName));
      tun::CleanupStaleLinks(ctx, vless::sanitizeTunnelName(productName));
    };
    install::RunUninstall(productName, silent, options);
  };
  return u;
}

struct parsedURL {
  std::string scheme, host, user, password;
};

// Parses with libcurl's URL parser; no scheme guessing, any scheme accepted.
bool parseURL(const std::string& text, parsedURL& out) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string s;
    if (curl_url_get(u, p, &v, 0) == CURLUE_OK && v) s = v;
    // curl_url_get hands over ownership of the string; on failure v is still null, which curl_free
    // accepts.
    curl_free(v);
    return s;
  };
  if (ok) {
    out.scheme = part(CURLUPART_SCHEME);
    out.host = part(CURLUPART_HOST);
    out.user = part(CURLUPART_USER);
    out.password = part(CURLUPART_PASSWORD);
  }
  curl_url_cleanup(u);
  return ok;
}

}  // namespace

// Replacing the list invalidates references into the old one, so it must be set before anything
// reads it.
void SetProcessArgs(std::vector<std::string> a) { args() = std::move(a); }
const std::vector<std::string>& ProcessArgs() { return args(); }

void SetSelfInstallDefault(bool enabled) { selfInstallDefault = enabled; }

bool SelfInstallEnabled() {
  const char* v = std::getenv("TAVRIO_SELF_INSTALL");  // NOLINT(concurrency-mt-unsafe): nothing sets it
  if (v && std::string(v) == "0") return false;
  if (v && std::string(v) == "1") return true;
  return selfInstallDefault;
}

void SetUninstaller(Uninstaller u) {
  std::lock_guard lk(uninstallerMu);
  uninstaller() = std::move(u);
}

bool handleCLI(const std::string& productName) {
  bool uninstall = false, silent = false;
  // The whole list is scanned before deciding, so "--silent" works on either side of
  // "--uninstall"; alone it has no effect.
  for (const auto& a : ProcessArgs()) {
    if (a == "--uninstall") uninstall = true;
    if (a == "--silent") silent = true;
  }
  if (!uninstall) return false;
  Uninstaller u;
  {
    std::lock_guard lk(uninstallerMu);
    // Copied under the lock but run after it is released, so a long uninstall does not block
    // SetUninstaller, nor deadlock if it calls it.
    u = uninstaller();
  }
  u(productName, silent);
  return true;
}

void waitForParentExit(std::chrono::milliseconds limit) {
  const auto& a = ProcessArgs();
  const std::string* value = nullptr;
  // Stopping one short keeps a[i + 1] in range: a final "--wait-pid" without a value is ignored.
  for (size_t i = 0; i + 1 < a.size(); ++i) {
    if (a[i] == "--wait-pid") {
      value = &a[i + 1];
      break;
    }
  }
  if (!value) return;
  int pid = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), pid);
  // The whole text must be a positive number: "12ab" parses as 12 but leaves end at "a", and "-5"
  // fails the last test.
  if (ec != std::errc() || end != value->data() + value->size() || pid <= 0) return;
  if (platform::WaitForProcessExit(pid, limit) == platform::ProcessWait::TimedOut) {
    log::Logf("[startup] timed out waiting for pid {} to exit", pid);
  }
}

std::string extractProxyArg(const std::vector<std::string>& a) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].rfind("--proxy=", 0) == 0) return a[i].substr(8);
    if (a[i] == "--proxy" && i + 1 < a.size()) return a[i + 1];
  }
  return "";
}

std::string redactURL(const std::string& url) {
  parsedURL p;
  if (!parseURL(url, p) || p.password.empty()) return url;
  // Replace the password inside the authority, leaving the rest as typed.
  auto schemeEnd = url.find("://");
  auto at = url.find('@', schemeEnd == std::string::npos ? 0 : schemeEnd + 3);
  if (schemeEnd == std::string::npos || at == std::string::npos) return url;
  auto colon = url.find(':', schemeEnd + 3);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

void applyDevProxy() {
  std::string proxy = extractProxyArg(ProcessArgs());
  if (proxy.empty()) return;
  parsedURL p;
  if (!parseURL(proxy, p) || p.scheme.empty() || p.host.empty()) {
    log::Logf("[dev-proxy] invalid --proxy url: {}", gofmt::Quote(proxy));
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): reading the command line, before any thread starts
  }
  // Starting from a copy of the current default keeps a certificate file already set by
  // applyDevCAFile, which copies in the same way, so the two can run in either order.
  http::Transport t = http::DefaultTransport();
  t.proxy = proxy;
  t.http1Only = true;
  http::SetDefaultTransport(std::move(t));
  log::Logf("[dev-proxy] routing default HTTP traffic through {} (HTTP/1.1 only)", redactURL(proxy));
}

void applyDevCAFile() {
  const char* file =
      std::getenv("TAVRIO_CA_FILE");  // NOLINT(concurrency-mt-unsafe): before any thread starts
  if (!file || !*file) return;
  http::Transport t = http::DefaultTransport();
  t.caFile = file;
  http::SetDefaultTransport(std::move(t));
  log::Logf("[startup] trusting only the certificates in {} (TAVRIO_CA_FILE)", gofmt::Quote(file));
}

}  // namespace tavrio::core
