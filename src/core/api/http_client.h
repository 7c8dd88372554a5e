// The HTTP client a backend client sends through: an http::Client (the
// process-wide default transport, or a transport of its own such as the
// tunnel-bypassing one) with its own overall per-request limit.
#pragma once

#include <chrono>

#include "http/client.h"

namespace tavrio::api {

struct HTTPClient {
  http::Client client;
  // Overall limit of each request including the body; 0 means none.
  std::chrono::milliseconds timeout{0};
};

}  // namespace tavrio::api
