// Undoing what an earlier run recorded in its journal and never undid (the
// process died): its routes and addresses are deleted — only while the
// interface of the recorded index still has the recorded name —, other
// default routes get back the metric they had before it was raised (same
// condition), the resolver file is put back, resolved's link settings are
// reverted. It runs before the new run changes anything, so what the new run
// records as a route's previous metric is the user's own. Each entry
// is handled once and dropped: failures are logged, not retried. The journal
// is empty afterwards.
#pragma once

#include <string>

#include "netcfg/journal.h"
#include "netcfg/network_configurator.h"

namespace tavrio::netcfg {

struct RollbackOptions {
  std::string resolvectl = "resolvectl";
};

// Returns the number of entries that were undone (or needed nothing).
[[nodiscard]] Result<size_t> Rollback(Journal& journal, NetworkConfigurator& cfg, const RollbackOptions& opts = {});

}  // namespace tavrio::netcfg
