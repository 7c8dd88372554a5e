// Endpoint host-name resolution used by the device configuration writer.
//
// The system facilities sit behind this interface so that the retry rules can
// be exercised without real look-ups or real waiting.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"

namespace tavrio::conf {

// Payload of a failed look-up; the error text is the resolver's own message.
struct ResolveFailure {
  enum Kind { kTemporary, kHostNotFound, kOther };
  Kind kind = kOther;
  int code = 0;  // the system's code (getaddrinfo EAI_* on Linux)
};

class Resolver {
 public:
  virtual ~Resolver() = default;
  // One look-up of `host` (resolveHostnameOnce; any family, datagram sockets): the first IPv4
  // result in dotted form, else the first IPv6 result in standard form with
  // "%scope" appended when the scope is not 0. No usable result is
  // kHostNotFound. A literal address resolves to itself.
  [[nodiscard]] virtual Result<std::string> LookupOnce(const std::string& host) = 0;
  // Time since the system started.
  virtual std::chrono::milliseconds Uptime() = 0;
  // Whether the system has a route to the outside at all.
  virtual bool InternetConnected() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
};

// The system's resolver (getaddrinfo, the boot-time clock, default routes).
Resolver& SystemResolver();

// Resolves with retries: 10 tries after a long up-time (over 4 minutes), else
// 40, 4 seconds apart; retries only temporary failures, and "host not found"
// while shortly after boot without an Internet connection. Logs each retry.
[[nodiscard]] Result<std::string> resolveHostname(Resolver& r, const std::string& host);

}  // namespace tavrio::conf
