/*
 * Replays a journal backwards, turning each recorded change into the call that takes it back.
 * Rollback drives the loop and counts, while undo picks the action by entry kind and reports
 * success when nothing is left to take back. One failing entry does not stop the others; the call
 * as a whole fails when the journal cannot be cleared.
 */
#include "netcfg/rollback.h"

#include <cerrno>

#include "base/log.h"
#include "netcfg/dns_resolvconf.h"
#include "netcfg/dns_resolvectl.h"
#include "netcfg/other_default_routes.h"
#include "netcfg/process.h"
#include "base/sys_error.h"

namespace tavrio::netcfg {
namespace {

// The interface of `index` still carries `name` (indexes are reused after a
// reboot or when interfaces come and go).
bool sameInterface(NetworkConfigurator& cfg, uint32_t index, const std::string& name) {
  // A failed lookup counts as a mismatch, so undo treats the entry as settled.
  auto l = cfg.LinkByIndex(index);
  return l.ok() && l->name == name;
}

// Errors that mean the object or its interface is already absent, which is the state a rollback
// wants.
bool gone(const Error& e) {
  int code = ErrnoOf(e);
  return code == ESRCH || code == ENOENT || code == EADDRNOTAVAIL || code == ENODEV;
}

Status undo(const JournalEntry& e, NetworkConfigurator& cfg, const RollbackOptions& opts) {
  switch (e.kind) {
    case JournalEntry::Kind::Route: {
      // If index 5 was recorded as "tun0" but now belongs to "eth1", a delete by index could hit a
      // route of the wrong interface.
      if (!sameInterface(cfg, e.route.ifindex, e.ifname)) return OK();
      auto st = cfg.DeleteRoute(e.route);
      if (!st && !gone(st.error())) return st;
      log::Logf("Removed leftover route {}", e.route.String());
      return OK();
    }
    case JournalEntry::Kind::Address: {
      if (!sameInterface(cfg, e.address.ifindex, e.ifname)) return OK();
      auto st = cfg.DeleteAddress(e.address);
      if (!st && !gone(st.error())) return st;
      log::Logf("Removed leftover address {} from interface '{}'", e.address.prefix.String(), e.ifname);
      return OK();
    }
    case JournalEntry::Kind::Metric: {
      if (!sameInterface(cfg, e.route.ifindex, e.ifname)) return OK();
      auto restored = RestoreDefaultRouteMetric(cfg, e.route, e.previousMetric);
      if (!restored) return restored.error();
      return OK();
    }
    case JournalEntry::Kind::ResolvConf: {
      auto st = ResolvConfConfigurator::Restore(e.backup);
      if (st) log::Logf("Restored {}", e.backup.path);
      return st;
    }
    case JournalEntry::Kind::Resolved: {
      std::string tool = FindExecutable(opts.resolvectl);
      if (tool.empty() || !cfg.LinkByName(e.ifname).ok()) return OK();  // resolved forgets vanished links
      ProcessOptions po;
      po.timeout = kResolvectlTimeout;
      auto rc = RunProcess({tool, "revert", e.ifname}, po);
      if (!rc) return rc.error();
      if (*rc != 0) return Error(fmt::format("resolvectl revert failed with exit status {}", *rc));
      return OK();
    }
  }
  return OK();
}

}  // namespace

Result<size_t> Rollback(Journal& journal, NetworkConfigurator& cfg, const RollbackOptions& opts) {
  auto entries = journal.Entries();
  size_t undone = 0;
  // Newest first, the reverse of the order the changes were made in.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (auto st = undo(*it, cfg, opts); st) {
      ++undone;
    } else {
      log::Logf("Warning: cannot undo a change of an earlier run: {}", st.error().Text());
    }
  }
  // Cleared only after the loop: if the process dies midway the entries remain, and routes or
  // addresses already deleted pass through gone() on the next attempt.
  if (auto st = journal.Clear(); !st) return st.error();
  return undone;
}

}  // namespace tavrio::netcfg
