/*
 * Looks up an algorithm's dispatch table in an OpenSSL provider by operation and name, then picks
 * single functions out of it by id; a failed lookup ends the process, so callers need no null
 * checks.
 */
#include "crypto/provider_functions.h"

#include <openssl/crypto.h>
#include <openssl/provider.h>

#include <cstdlib>

namespace tavrio::crypto {
namespace {

// Algorithm names are case-insensitive; a provider lists its aliases
// separated by colons.
bool NamesInclude(const char* names, std::string_view name) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // With no colon left, npos makes this the whole remainder, so the last alias is compared too.
    const std::string_view alias = rest.substr(0, colon);
    // Equal sizes are required first, or "ChaCha20" would match the alias "ChaCha20-Poly1305" on
    // its first 8 bytes.
    if (alias.size() == name.size() && OPENSSL_strncasecmp(alias.data(), name.data(), name.size()) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

}  // namespace

const OSSL_DISPATCH* ProviderImplementation::Require(int functionId) const {
  // Id 0 ends the table; a null table falls through to the abort.
  for (const OSSL_DISPATCH* d = functions; d && d->function_id != 0; ++d) {
    if (d->function_id == functionId) return d;
  }
  std::abort();
}

ProviderImplementation FindImplementation(const OSSL_PROVIDER* provider, int operation, std::string_view name) {
  if (!provider) std::abort();
  ProviderImplementation impl;
  impl.provCtx = OSSL_PROVIDER_get0_provider_ctx(provider);
  int noCache = 0;
  // The query's table lives as long as the provider.
  for (const OSSL_ALGORITHM* a = OSSL_PROVIDER_query_operation(provider, operation, &noCache);
       a && a->algorithm_names; ++a) {
    if (NamesInclude(a->algorithm_names, name)) {
      impl.functions = a->implementation;
      return impl;
    }
  }
  std::abort();
}

}  // namespace tavrio::crypto
