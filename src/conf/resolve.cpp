/*
 * Repeats a host look-up through the Resolver interface until it succeeds, fails in a way that
 * waiting would not cure, or runs out of tries.
 */
#include "base/log.h"
#include "conf/resolver.h"

namespace tavrio::conf {

Result<std::string> resolveHostname(Resolver& r, const std::string& host) {
  using namespace std::chrono_literals;
  const bool bootedLongAgo = r.Uptime() > 4min;
  const int tries = bootedLongAgo ? 10 : 40;
  Error last;
  for (int i = 0; i < tries; ++i) {
    // The pause precedes each try but the first, so 40 tries wait at most 39 * 4 = 156 seconds.
    if (i > 0) r.Sleep(4s);
    auto addr = r.LookupOnce(host);
    if (addr) return addr;
    last = addr.error();
    const auto* f = last.Find<ResolveFailure>();
    if (f && f->kind == ResolveFailure::kTemporary) {
      log::Logf("Temporary DNS error when resolving {}, sleeping for 4 seconds", host);
      continue;
    }
    if (f && f->kind == ResolveFailure::kHostNotFound && !bootedLongAgo && !r.InternetConnected()) {
      log::Logf(
          "Host not found when resolving {}, but no Internet connection available, sleeping for 4 seconds",
          host);
      continue;
    }
    return last;
  }
  return last;
}

}  // namespace tavrio::conf
