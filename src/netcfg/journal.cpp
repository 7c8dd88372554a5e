/*
 * Keeps the list of recorded changes in memory and brings a JSON file in line with it after an
 * edit. Open fills the list through entryFrom; Add, Remove and Clear edit it under mu_ and call
 * saveLocked, which writes the whole list through entryJSON. The two converters must stay in step,
 * since entryFrom throws on a key it needs and does not find. The JSON form also decides when two
 * entries are equal.
 */
#include "netcfg/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/sys_error.h"
#include "platform/atomic_file.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace tavrio::netcfg {
namespace {

using nlohmann::json;

// These names are stored in the file and matched in entryFrom, so changing one makes journals
// already on disk fail to load.
const char* kindName(JournalEntry::Kind k) {
  switch (k) {
    case JournalEntry::Kind::Route: return "route";
    case JournalEntry::Kind::Address: return "address";
    case JournalEntry::Kind::Metric: return "metric";
    case JournalEntry::Kind::ResolvConf: return "resolv.conf";
    case JournalEntry::Kind::Resolved: return "resolved";
  }
  return "";
}

std::string addrText(const IPAddr& a) { return a.IsValid() ? a.String() : ""; }

// Empty text is how addrText writes "no address" and comes back as AF_UNSPEC. Bad text throws, as
// the json accessors do, so Open handles both in one catch.
IPAddr parseAddr(const json& j) {
  std::string s = j.get<std::string>();
  if (s.empty()) return {};
  auto a = IPAddr::Parse(s);
  if (!a) throw std::runtime_error(a.error().Text());
  return *a;
}

IPPrefix parsePrefix(const json& j) {
  auto p = IPPrefix::Parse(j.get<std::string>());
  if (!p) throw std::runtime_error(p.error().Text());
  return *p;
}

json routeJSON(const Route& r) {
  return json{{"dst", r.dst.String()},     {"gateway", addrText(r.gateway)}, {"ifindex", r.ifindex},
              {"metric", r.metric},        {"table", r.table},               {"protocol", r.protocol},
              {"scope", r.scope},          {"onlink", r.onlink},             {"prefsrc", addrText(r.prefsrc)}};
}

// at() throws on a missing key and get on a wrong type, so a route is not loaded half filled.
Route routeFrom(const json& j) {
  Route r;
  r.dst = parsePrefix(j.at("dst"));
  r.gateway = parseAddr(j.at("gateway"));
  r.ifindex = j.at("ifindex").get<uint32_t>();
  r.metric = j.at("metric").get<uint32_t>();
  r.table = j.at("table").get<uint32_t>();
  r.protocol = j.at("protocol").get<uint8_t>();
  r.scope = j.at("scope").get<uint8_t>();
  r.onlink = j.at("onlink").get<bool>();
  r.prefsrc = parseAddr(j.at("prefsrc"));
  return r;
}

json entryJSON(const JournalEntry& e) {
  json j{{"kind", kindName(e.kind)}, {"ifname", e.ifname}};
  switch (e.kind) {
    case JournalEntry::Kind::Metric:
      j["previous_metric"] = e.previousMetric;
      // A metric entry is a route entry plus the old metric, so both kinds share the "route" key.
      [[fallthrough]];
    case JournalEntry::Kind::Route:
      j["route"] = routeJSON(e.route);
      break;
    case JournalEntry::Kind::Address:
      j["address"] = {{"ifindex", e.address.ifindex}, {"prefix", e.address.prefix.String()}};
      break;
    case JournalEntry::Kind::ResolvConf:
      j["backup"] = {{"path", e.backup.path},       {"existed", e.backup.existed}, {"symlink", e.backup.symlink},
                     {"target", e.backup.target},   {"content", e.backup.content}, {"mode", e.backup.mode}};
      break;
    case JournalEntry::Kind::Resolved:
      // The kind and ifname written above are all that this entry carries.
      break;
  }
  return j;
}

JournalEntry entryFrom(const json& j) {
  JournalEntry e;
  std::string kind = j.at("kind").get<std::string>();
  e.ifname = j.at("ifname").get<std::string>();
  if (kind == "route" || kind == "metric") {
    e.kind = kind == "route" ? JournalEntry::Kind::Route : JournalEntry::Kind::Metric;
    e.route = routeFrom(j.at("route"));
    if (e.kind == JournalEntry::Kind::Metric) e.previousMetric = j.at("previous_metric").get<uint32_t>();
  } else if (kind == "address") {
    e.kind = JournalEntry::Kind::Address;
    e.address.ifindex = j.at("address").at("ifindex").get<uint32_t>();
    e.address.prefix = parsePrefix(j.at("address").at("prefix"));
  } else if (kind == "resolv.conf") {
    e.kind = JournalEntry::Kind::ResolvConf;
    const json& b = j.at("backup");
    e.backup.path = b.at("path").get<std::string>();
    e.backup.existed = b.at("existed").get<bool>();
    e.backup.symlink = b.at("symlink").get<bool>();
    e.backup.target = b.at("target").get<std::string>();
    e.backup.content = b.at("content").get<std::string>();
    e.backup.mode = b.at("mode").get<mode_t>();
  } else if (kind == "resolved") {
    e.kind = JournalEntry::Kind::Resolved;
  } else {
    // One unknown kind fails the whole load, so a recorded change is not silently skipped.
    throw std::runtime_error("unknown journal entry kind " + kind);
  }
  return e;
}

}  // namespace

// Compares only what the file would hold; fields foreign to the kind are ignored. This lets
// ResolvectlConfigurator::Flush remove its entry with a new one that has just kind and ifname set.
bool JournalEntry::operator==(const JournalEntry& o) const { return entryJSON(*this) == entryJSON(o); }

Result<std::unique_ptr<Journal>> Journal::Open(const std::string& path) {
  std::unique_ptr<Journal> j(new Journal(path));
  // Only a missing file counts as an empty journal; other access errors go on to ReadFile.
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return j;
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  try {
    json doc = json::parse(*text);
    for (const auto& e : doc.at("entries")) j->entries_.push_back(entryFrom(e));
  } catch (const std::exception& ex) {
    j->entries_.clear();
    return Error::Wrap("journal " + path + " is damaged", Error(ex.what()));
  }
  return j;
}

// The caller must hold mu_. An empty list is stored as no file at all, which Open reads back as
// empty; ENOENT is fine because the file may never have been written.
Status Journal::saveLocked() {
  if (entries_.empty()) {
    if (unlink(path_.c_str()) != 0 && errno != ENOENT) return SysError("remove " + path_, errno);
    return OK();
  }
  json doc{{"entries", json::array()}};
  for (const auto& e : entries_) doc["entries"].push_back(entryJSON(e));
  std::string text = doc.dump(1) + "\n";
  // The journal must survive a power cut right after the change it records.
  if (auto st = platform::WriteFileAtomic(path_, text, 0600); !st) {
    const auto* e = st.error().Find<platform::FileOpError>();
    return SysError(e->op + " " + path_, e->err);
  }
  return OK();
}

std::vector<JournalEntry> Journal::Entries() const {
  std::lock_guard lk(mu_);
  // A copy, so the caller can walk it while calling Remove, which takes the same lock and changes
  // the list.
  return entries_;
}

// The entry stays in the list even if saving fails, so the next save that succeeds includes it.
Status Journal::Add(const JournalEntry& e) {
  std::lock_guard lk(mu_);
  entries_.push_back(e);
  return saveLocked();
}

Status Journal::Remove(const JournalEntry& e) {
  std::lock_guard lk(mu_);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (*it == e) {
      // Duplicates are kept apart: an entry added twice needs two calls to go. Returning here also
      // avoids using the iterator that erase made invalid.
      entries_.erase(it);
      return saveLocked();
    }
  }
  return OK();
}

Status Journal::Clear() {
  std::lock_guard lk(mu_);
  entries_.clear();
  return saveLocked();
}

Result<std::string> StateDirectory() {
  std::string dir;
  // The effective user decides: a process that has CAP_NET_ADMIN but is not root keeps its state
  // under StateHome.
  if (geteuid() == 0) {
    dir = "/var/lib/amneziawg";
  } else {
    dir = platform::StateHome() + "/amneziawg";
  }
  if (auto st = platform::MakeDirs(dir, 0700); !st) return st.error();
  return dir;
}

// Creates the folder through StateDirectory but not the file, which first appears when an entry is
// saved. Tunnel wg0 gives wg0.journal.
Result<std::string> DefaultJournalPath(const std::string& tunnelName) {
  auto dir = StateDirectory();
  if (!dir) return dir.error();
  return *dir + "/" + tunnelName + ".journal";
}

}  // namespace tavrio::netcfg
