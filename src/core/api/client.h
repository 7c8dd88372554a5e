// The backend client: one operation per endpoint under "client-api/v1/",
// the device and build identified in three headers on every request.
//
// Any status other than 200 is an error: the backend's "error" object when
// the body carries one (an Error with an models::APIError payload, so callers
// test its Code), else "API error (status N): body", where a body longer than
// kQuotedBodyBytes is cut to its start, "…" and " (LENGTH bytes)" so a large
// error page never becomes a log line or a UI message. A 200 answer is decoded
// and returned even when it carries an "error" object (countries excepted).
// The client never retries and never logs failures.
//
// Thread-safe: the base address and the two display addresses are guarded so
// that readers always see a whole value; everything else is fixed at creation.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "core/api/http_client.h"
#include "core/models/envelopes.h"
#include "core/models/request.h"

namespace tavrio::api {

class Client {
 public:
  // Leading "/" of awgDownloadPath and trailing "/" of baseURL are removed;
  // an empty path becomes "client-api/v1/download-awg-key". Without an HTTP
  // client one is made over the process-wide default transport with an
  // overall limit of `timeout` (30 s when zero); a given client is used as it
  // is and `timeout` is ignored.
  static std::shared_ptr<Client> NewClient(const std::string& baseURL, std::string userAgent, std::string deviceID,
                                           std::string supportedAWGVersion, std::chrono::milliseconds timeout,
                                           const std::string& awgDownloadPath,
                                           std::shared_ptr<const HTTPClient> httpClient = nullptr);

  // Stores url without trailing "/".
  void SetBaseURL(const std::string& url);
  std::string BaseURL() const;
  const std::string& UserAgent() const { return userAgent; }
  const std::string& DeviceID() const { return deviceID; }
  const std::string& AWGDownloadPath() const { return awgDownloadPath; }

  [[nodiscard]] Result<models::DefaultResponse> GetRequest(const Context& ctx, const std::string& publicRequestID);
  // Downloads a tunnel configuration. Unless forceUpdate is set the request
  // is looked up first and must be "trial" or "paid". An empty path means the
  // client's AWG download path.
  [[nodiscard]] Result<models::AWGConfig> DownloadAWGKey(const Context& ctx, const std::string& publicRequestID,
                                                         const std::string& path, const std::string& isoCountryCode,
                                                         bool forceUpdate);
  [[nodiscard]] Result<models::GetOTPCodeResponse> GetOTPCode(const Context& ctx, const std::string& email,
                                                              const std::string& reason,
                                                              const std::string& ReferralCode);
  [[nodiscard]] Result<models::DefaultResponse> CheckOTPCode(const Context& ctx, const std::string& email,
                                                             const std::string& otpCode);
  [[nodiscard]] Result<std::vector<models::Country>> GetCountries(const Context& ctx);
  [[nodiscard]] Result<models::CheckChangeServerResponse> CheckChangeServer(const Context& ctx,
                                                                            const std::string& publicRequestID,
                                                                            const std::string& keyType,
                                                                            const std::string& isoCountryCode);
  [[nodiscard]] Result<models::ChangeServerResponse> ChangeServer(const Context& ctx,
                                                                  const std::string& publicRequestID,
                                                                  const std::string& keyType,
                                                                  const std::string& isoCountryCode);

  // Takes the client and server addresses for display from a downloaded
  // configuration (a tunnel configuration text or a VLESS envelope); a field
  // the text says nothing about keeps its value.
  void UpdateDisplayIPs(std::string_view config);
  std::string LastClientIP() const;
  std::string LastServerIP() const;

 private:
  Client() = default;

  // One request: headers, status 200 or the mapped error, the whole body.
  [[nodiscard]] Result<std::string> send(const Context& ctx, const std::string& method, const std::string& url,
                                         const models::OrderedJson* body);

  mutable std::mutex mu;  // guards baseURL, LastClientIP_ and LastServerIP_
  std::string baseURL;
  std::shared_ptr<const HTTPClient> httpClient;
  std::string userAgent;
  std::string deviceID;
  std::string supportedAWGVersion;
  std::string awgDownloadPath;
  std::string LastClientIP_;
  std::string LastServerIP_;
};

// True when the path (leading "/" ignored) starts with "vless-api/".
bool isVLESSPath(const std::string& path);

// The error of a non-200 answer (see Client).
Error parseAPIError(long status, const std::string& body);

}  // namespace tavrio::api
