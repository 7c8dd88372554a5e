// A stand-in for the product backend and the remote-content mirrors on a
// loopback HTTP(S) server (cpp-httplib), for tests and the dev-backend tool.
//
// Backend ("/client-api/v1/..."): subscriptions by public request id,
// sign-in with e-mail and one-time code (codes are handed to an observer),
// device binding with a key limit, tunnel configuration downloads, countries
// and server change. Mirrors ("/<product>/desktop/config.json",
// "country-list.json", "help-config.json"): documents set by the owner, the
// configuration by default pointing "api_base_url" at this server.
//
// Tests can replace the answer of any path (Override), make every answer
// misbehave (SetFault) and read every request received (Requests).
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "core/models/envelopes.h"
#include "core/models/request.h"

namespace tavrio::fakes {

class TestCertificate;

struct RecordedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and raw query as sent
  std::map<std::string, std::string> params;  // decoded query parameters
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  int delayMs = 0;  // answer after this long, or at Stop() if sooner (time-out tests)
};

// How every answer misbehaves, backend and mirrors alike (fault tests). The
// request is still recorded and handled; only what goes back changes.
enum class Fault {
  kNone,
  kStall,      // no answer until Stop(): longer than any client's limit
  kGarbage,    // 200 with bytes that are neither JSON nor a configuration
  kErrorPage,  // 502 with a 1 MiB HTML page
};

// What the downloaded tunnel configurations look like.
struct TunnelSettings {
  std::string endpoint = "127.0.0.1:51820";
  std::string serverPublicKey;   // generated when empty
  std::string clientPrivateKey;  // a fresh key per download when empty
  std::string addressPrefix = "10.66.66.";  // the client gets .2, .3, ...
  int addressBits = 32;                      // the Address line's prefix length
  std::string allowedIPs = "10.66.66.0/24";
  std::string dns;  // no DNS line when empty
  // The obfuscation lines of [Interface] (and anything else to add there).
  std::string awgParams = "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\n";
};

class FakeBackend {
 public:
  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // Serves TLS with this certificate (set before Start).
  void UseTLS(const TestCertificate* cert) { tls_ = cert; }
  // Binds host:port (port 0 picks a free one) and serves on a thread.
  [[nodiscard]] Status Start(const std::string& host = "127.0.0.1", int port = 0);
  void Stop();
  int Port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https), no trailing slash.
  std::string BaseURL() const;

  // --- product backend state ---
  // Adds or replaces a subscription; its PublicRequestID is the key.
  void PutRequest(const models::Request& r);
  std::optional<models::Request> GetRequestRecord(const std::string& id) const;
  std::vector<std::string> RequestIDs() const;
  // Devices bound to a subscription (by X-Device-Id).
  std::vector<std::string> Devices(const std::string& id) const;
  void SetCountries(std::vector<models::Country> countries);
  void SetTunnelSettings(TunnelSettings s);
  // The proxy configuration document (a JSON object's text; anything else
  // throws) every VLESS download carries as "data"."mihomo_config". Empty
  // (the default): a placeholder naming a VLESS proxy at the tunnel
  // endpoint's host.
  void SetVLESSDocument(std::string documentJSON);
  // Called with (e-mail, code) for every one-time code issued.
  void OnOTPIssued(std::function<void(const std::string&, const std::string&)> cb);
  // A fixed code instead of a random one (tests).
  void SetFixedOTP(std::string code);
  // Product key of the mirror documents (default "tavrio").
  void SetProduct(std::string product);
  // Status and paid-until time of subscriptions created by a first sign-in
  // (default "trial" until 2099-01-01T00:00:00Z).
  void SetNewRequestTerms(std::string status, std::string paidUntil);

  // --- mirrors ---
  // A document at a path ("/tavrio/desktop/config.json"). Unset mirror
  // documents: config.json points at this server, the others answer 404.
  void SetDocument(const std::string& path, Reply reply);
  // The default configuration document (api_base_url = BaseURL()).
  std::string DefaultConfigDocument() const;

  // --- test hooks ---
  void SetFault(Fault fault);
  // Replaces the answer for a path (any method); nullptr removes it.
  void Override(const std::string& path, std::function<Reply(const RecordedRequest&)> handler);
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& path) const;
  void ClearRequests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const TestCertificate* tls_ = nullptr;
  int port_ = 0;
};

}  // namespace tavrio::fakes
