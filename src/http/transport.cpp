#include "http/transport.h"

#include <mutex>

namespace tavrio::http {
namespace {
std::mutex mu;
Transport& current() {
  static Transport t;
  return t;
}
}  // namespace

Transport DefaultTransport() {
  std::lock_guard lk(mu);
  return current();
}

void SetDefaultTransport(Transport t) {
  std::lock_guard lk(mu);
  current() = std::move(t);
}

}  // namespace tavrio::http
