#include "shell/headless/request_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tavrio::shell {
namespace {

// The optional white space around header parts.
constexpr std::string_view kBlanks = " \t";

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

RequestGuard::RequestGuard(std::string token, std::string listenHost, int port)
    : token_(std::move(token)),
      hostPort_((listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost) + ":" +
                std::to_string(port)),
      localhostPort_("localhost:" + std::to_string(port)) {}

bool RequestGuard::TokenEquals(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

std::optional<std::string> RequestGuard::CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    auto semi = header.find(';');
    auto part = strings::Trim(header.substr(0, semi), kBlanks);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    if (strings::Trim(part.substr(0, eq), kBlanks) == name)
      return std::string(strings::Trim(part.substr(eq + 1), kBlanks));
  }
  return std::nullopt;
}

bool RequestGuard::allowedHost(std::string_view host) const {
  return host == hostPort_ || equalsFold(host, localhostPort_);
}

RequestGuard::Verdict RequestGuard::Check(const bridgeRequest& req) const {
  if (!req.host || !allowedHost(*req.host)) return Verdict::BadHost;
  if (req.origin && !(*req.origin == "http://" + hostPort_ || equalsFold(*req.origin, "http://" + localhostPort_))) {
    return Verdict::BadOrigin;
  }
  bool ok = false;
  // Every carrier is checked, so a wrong value in one cannot shadow a right one.
  if (req.headerToken) ok |= TokenEquals(token_, *req.headerToken);
  if (req.queryToken) ok |= TokenEquals(token_, *req.queryToken);
  if (req.cookieHeader) {
    if (auto c = CookieValue(*req.cookieHeader, bridgeTokenCookie)) ok |= TokenEquals(token_, *c);
  }
  return ok ? Verdict::Allow : Verdict::BadToken;
}

}  // namespace tavrio::shell
