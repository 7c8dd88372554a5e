// Calling an OpenSSL provider's algorithm through its published dispatch
// table. For small, frequent operations the EVP layer around each call
// (re-allocating contexts, parameter plumbing, ENGINE lookups under a
// global lock) is a measurable share of the work. The functions come from
// the provider that EVP's own fetch picked, so the algorithm is still
// OpenSSL's.
#pragma once

#include <openssl/core.h>
#include <openssl/types.h>

#include <string_view>

namespace tavrio::crypto {

struct ProviderImplementation {
  void* provCtx = nullptr;
  const OSSL_DISPATCH* functions = nullptr;

  // The table's entry for a function id, for the OSSL_FUNC_* accessors.
  // Aborts when the implementation lacks it.
  const OSSL_DISPATCH* Require(int functionId) const;
};

// The implementation of `name` for `operation` (OSSL_OP_DIGEST,
// OSSL_OP_CIPHER, OSSL_OP_MAC) in `provider`, the provider a fetch of that
// name returned; the fetched object must be kept, as it keeps the provider
// and so the table loaded. Aborts when the provider does not list the name.
ProviderImplementation FindImplementation(const OSSL_PROVIDER* provider, int operation, std::string_view name);

}  // namespace tavrio::crypto
