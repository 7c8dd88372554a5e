// Who may use the headless bridge: a request must carry the bridge's token
// (header X-Bridge-Token, query parameter "token" or the bridge's cookie),
// name the loopback address it listens on as its Host, and, when it has an
// Origin, come from that same address. Anything else is refused, so a web
// page from elsewhere (or a DNS-rebinding name) can neither call methods nor
// read the UI.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrio::shell {

// The cookie that carries the token for requests the page cannot add a
// header to (script and style files).
inline constexpr std::string_view bridgeTokenCookie = "tavrio_bridge_token";

struct bridgeRequest {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> headerToken;
  std::optional<std::string> queryToken;
  std::optional<std::string> cookieHeader;
};

class RequestGuard {
 public:
  // `listenHost` is the literal loopback address served ("127.0.0.1" or "::1").
  RequestGuard(std::string token, std::string listenHost, int port);

  enum class Verdict { Allow, BadToken, BadHost, BadOrigin };
  Verdict Check(const bridgeRequest& req) const;

  // The value of `name` in a Cookie header, if present.
  static std::optional<std::string> CookieValue(std::string_view cookieHeader, std::string_view name);
  // Equal texts, compared in time independent of where they differ.
  static bool TokenEquals(std::string_view expected, std::string_view given);

 private:
  bool allowedHost(std::string_view host) const;

  std::string token_;
  std::string hostPort_;       // "127.0.0.1:PORT" or "[::1]:PORT"
  std::string localhostPort_;  // "localhost:PORT"
};

}  // namespace tavrio::shell
