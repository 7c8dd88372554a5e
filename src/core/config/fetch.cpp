/*
 * Performs one GET under a deadline read from the mirror settings in force at the call, and turns
 * a transport failure or any status but 200 into an error Result.
 */
#include "core/config/fetch.h"

#include <fmt/format.h>

#include "http/client.h"

namespace tavrio::config {

Result<std::string> FetchDocument(const Context& ctx, const std::string& address) {
  Context c = Context::WithTimeout(ctx, CurrentMirrors().sourceTimeout);
  http::Client client;
  http::Request req;
  req.url = address;
  auto resp = client.Do(c, req);
  c.Cancel();  // releases the timer whatever happened
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return Error(fmt::format("unexpected status code {}", resp->status));
  return std::move(resp->body);
}

}  // namespace tavrio::config
