// Who may use the headless bridge. Every request must name the loopback
// address the bridge listens on as its Host and, when it has an Origin, come
// from that same address, so a web page from elsewhere (or a DNS-rebinding
// name) can neither call methods nor read the UI. Method calls also need the
// bridge's token in the X-Bridge-Token header; the event stream takes it in
// the header or the "token" query parameter (EventSource cannot set
// headers). The UI's static files hold no secret and need no token.
//
// No cookie ever carries the token: browsers send cookies to every port of a
// host, so another local user's page on another loopback port would get it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrio::shell {

struct bridgeRequest {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> headerToken;
  std::optional<std::string> queryToken;
};

class RequestGuard {
 public:
  // `listenHost` is the literal loopback address served ("127.0.0.1" or "::1").
  RequestGuard(std::string token, const std::string& listenHost, int port);

  // Where a request may carry the token.
  enum class TokenIn { None, Header, HeaderOrQuery };
  enum class Verdict { Allow, BadToken, BadHost, BadOrigin };
  Verdict Check(const bridgeRequest& req, TokenIn where) const;

  // Equal texts, compared in time independent of where they differ.
  static bool TokenEquals(std::string_view expected, std::string_view given);

 private:
  bool allowedHost(std::string_view host) const;

  std::string token_;
  std::string hostPort_;       // "127.0.0.1:PORT" or "[::1]:PORT"
  std::string localhostPort_;  // "localhost:PORT"
};

}  // namespace tavrio::shell
