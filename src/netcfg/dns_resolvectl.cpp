/*
 * Set stores one family's settings in links_, merges both families into local lists under the
 * lock, then records the link in the journal and makes three resolvectl calls. Flush forgets the
 * link first, then reverts it and removes its journal entry. The calls go through run, which turns
 * a RunProcess error or a nonzero exit status into an error Status.
 */
#include "netcfg/dns_resolvectl.h"

#include <algorithm>

#include "netcfg/journal.h"
#include "netcfg/process.h"

namespace tavrio::netcfg {

Status ResolvectlConfigurator::run(const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  ProcessOptions opts;
  opts.timeout = kResolvectlTimeout;
  // Lines are joined so the error stays on one line: "a" and "b" become "a; b".
  opts.onLine = [&](std::string_view l) {
    if (!output.empty()) output += "; ";
    output += l;
  };
  auto rc = RunProcess(argv, opts);
  if (!rc) return rc.error();
  if (*rc != 0) {
    return Error(fmt::format("resolvectl {} failed with exit status {}{}{}", args.front(), *rc,
                             output.empty() ? "" : ": ", output));
  }
  return OK();
}

Status ResolvectlConfigurator::Set(const std::string& ifname, int family, const DNSSettings& s) {
  std::vector<std::string> servers, domains;
  bool defaultRoute = false;
  bool first = false;
  {
    std::lock_guard lk(mu_);
    auto& perFamily = links_[ifname];
    // Must be read before the next line fills the map. It is true for a link not set since its
    // last Flush, so setting the second family adds no second journal entry.
    first = perFamily.empty();
    perFamily[family] = s;
    // resolved keeps one list per link, so both families are merged: IPv4
    // servers first, search domains in order without repeats.
    for (int f : {AF_INET, AF_INET6}) {
      auto it = perFamily.find(f);
      if (it == perFamily.end()) continue;
      for (const auto& a : it->second.servers) {
        if (a.Unmapped().family == f) servers.push_back(a.Unmapped().String());
      }
      for (const auto& d : it->second.searchDomains) {
        if (std::find(domains.begin(), domains.end(), d) == domains.end()) domains.push_back(d);
      }
      defaultRoute = defaultRoute || it->second.defaultRoute;
    }
  }
  // Recorded before resolvectl runs, so a crash between the calls still leaves an entry to undo.
  if (first && journal_) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Resolved;
    e.ifname = ifname;
    if (auto st = journal_->Add(e); !st) return st;
  }
  // "~." routes lookups for all names to this link; one family carrying the default route is
  // enough to add it.
  if (defaultRoute) domains.push_back("~.");

  std::vector<std::string> args{"domain", ifname};
  args.insert(args.end(), domains.begin(), domains.end());
  if (auto st = run(args); !st) return st;
  args = {"dns", ifname};
  args.insert(args.end(), servers.begin(), servers.end());
  if (auto st = run(args); !st) return st;
  return run({"default-route", ifname, defaultRoute ? "yes" : "no"});
}

Status ResolvectlConfigurator::Flush(const std::string& ifname) {
  {
    std::lock_guard lk(mu_);
    auto it = links_.find(ifname);
    if (it == links_.end()) return OK();
    links_.erase(it);
  }
  auto st = run({"revert", ifname});
  if (journal_) {
    JournalEntry e;
    e.kind = JournalEntry::Kind::Resolved;
    e.ifname = ifname;
    // A failed revert is reported ahead of a journal error.
    if (auto js = journal_->Remove(e); !js && st) st = js;
  }
  return st;
}

}  // namespace tavrio::netcfg
