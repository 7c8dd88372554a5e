// Backend codes the UI acts on. "key_limit_exceeded" and "request_deleted"
// reach the page as plain errors with exactly those texts; every other error
// keeps its own text.
#pragma once

#include "base/error.h"
#include "core/models/api_error.h"

namespace tavrio::core {

inline constexpr const char* kKeyLimitExceeded = "key_limit_exceeded";
inline constexpr const char* kRequestDeleted = "request_deleted";
inline constexpr const char* kBlocked = "blocked";

inline Error mapSubscriptionError(const Error& err) {
  if (models::HasAPICode(err, kKeyLimitExceeded)) return Error(kKeyLimitExceeded);
  if (models::HasAPICode(err, kRequestDeleted)) return Error(kRequestDeleted);
  return err;
}

}  // namespace tavrio::core
