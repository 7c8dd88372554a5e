/*
 * Judges a request by its Host, then its Origin, then its token, and the first failure decides the
 * verdict. The accepted Host and Origin texts are built once in the constructor, so the guard
 * needs the port really bound, not the 0 that asks for a free one.
 */
#include "shell/headless/request_guard.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>


namespace tavrio::shell {
namespace {

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

}  // namespace

// A colon marks an IPv6 address, which gets brackets as in a Host header: "::1" with port 8080
// gives "[::1]:8080".
RequestGuard::RequestGuard(std::string token, const std::string& listenHost, int port)
    : token_(std::move(token)),
      hostPort_((listenHost.find(':') != std::string::npos ? "[" + listenHost + "]" : listenHost) + ":" +
                std::to_string(port)),
      localhostPort_("localhost:" + std::to_string(port)) {}

bool RequestGuard::TokenEquals(std::string_view expected, std::string_view given) {
  // An empty expected token matches nothing, not even an empty given one. Equal sizes are also
  // required by the comparison below, which reads the same length from both.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

bool RequestGuard::allowedHost(std::string_view host) const {
  return host == hostPort_ || equalsFold(host, localhostPort_);
}

RequestGuard::Verdict RequestGuard::Check(const bridgeRequest& req, TokenIn where) const {
  if (!req.host || !allowedHost(*req.host)) return Verdict::BadHost;
  // A request without an Origin passes; one that is present must match in scheme, host and port,
  // so "null" is refused.
  if (req.origin && !(*req.origin == "http://" + hostPort_ || equalsFold(*req.origin, "http://" + localhostPort_))) {
    return Verdict::BadOrigin;
  }
  if (where == TokenIn::None) return Verdict::Allow;
  bool ok = false;
  // Every allowed carrier is checked, so a wrong value in one cannot shadow
  // a right one.
  if (req.headerToken) ok |= TokenEquals(token_, *req.headerToken);
  if (where == TokenIn::HeaderOrQuery && req.queryToken) ok |= TokenEquals(token_, *req.queryToken);
  return ok ? Verdict::Allow : Verdict::BadToken;
}

}  // namespace tavrio::shell
