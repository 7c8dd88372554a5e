// A small HTTP client over libcurl.
//
// Do() runs one request to completion and always releases the connection.
// Failures read like "Get \"URL\": cause"; the cause of a cancelled or expired
// context is that context's error, so IsDeadlineExceeded/IsCanceled work on
// the result. Thread-safe: one Client may serve many requests at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/transport.h"

namespace tavrio::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Per-request limit in addition to the context's deadline; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Fail with a BodyTooLarge payload when the body exceeds this; 0 = no cap.
  size_t maxBodyBytes = 0;
  // When set, body bytes go here instead of Response::body.
  std::function<Status(std::string_view chunk)> bodySink;
  // Download progress: bytes so far, total (0 when unknown).
  std::function<void(uint64_t got, uint64_t total)> progress;
  // Only https:// addresses, redirects included: any other scheme fails
  // before anything is sent (or, for a redirect, followed).
  bool httpsOnly = false;
  // Called once, before the first body byte of the final response, with its
  // status and headers; a failure stops the transfer with that error.
  std::function<Status(long status, const Headers& headers)> onResponse;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response, names as sent
  std::string body;
  // First header with this name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

// Payload of the error returned when maxBodyBytes is exceeded.
struct BodyTooLarge {
  size_t limit;
};

class Client {
 public:
  // A client over the process-wide default transport as it is at each request.
  Client() = default;
  // A client over a transport of its own (never the default one).
  explicit Client(Transport own) : own_(std::move(own)) {}

  [[nodiscard]] Result<Response> Do(const Context& ctx, const Request& req) const;

 private:
  std::optional<Transport> own_;
};

// Encodes a text for a URL query component (RFC 3986 unreserved kept).
std::string QueryEscape(std::string_view s);

}  // namespace tavrio::http
