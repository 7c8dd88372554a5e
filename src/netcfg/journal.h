// A small file that records every change the tunnel makes to the system
// outside its own interface (routes, addresses, DNS, raised metrics), written
// before or right after the change, so that a run that died can be cleaned
// up at the next start (see Rollback in rollback.h).
//
// The file is JSON, rewritten whole through a temporary file and a rename,
// mode 0600. Thread-safe: the interface set-up and the DNS back-ends share
// one journal.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "netcfg/records.h"

namespace tavrio::netcfg {

// A copy of a resolver file taken before it was replaced.
struct FileBackup {
  std::string path;
  bool existed = false;
  bool symlink = false;
  std::string target;   // symlink target
  std::string content;  // regular file content
  mode_t mode = 0644;

  friend bool operator==(const FileBackup&, const FileBackup&) = default;
};

struct JournalEntry {
  enum class Kind { Route, Address, Metric, ResolvConf, Resolved };
  Kind kind = Kind::Route;
  std::string ifname;       // the interface the change was made on (checked before undoing)
  Route route;              // Route: the route added; Metric: the route with its raised metric
  uint32_t previousMetric = 0;  // Metric only
  Address address;          // Address only
  FileBackup backup;        // ResolvConf only

  bool operator==(const JournalEntry& o) const;
};

class Journal {
 public:
  // Loads the journal at `path` (absent means empty). A file that cannot be
  // parsed is reported and replaced by an empty journal on the next write.
  [[nodiscard]] static Result<std::unique_ptr<Journal>> Open(const std::string& path);

  const std::string& Path() const { return path_; }
  std::vector<JournalEntry> Entries() const;

  [[nodiscard]] Status Add(const JournalEntry& e);
  // Removes the first entry equal to `e`; no entry is not an error.
  [[nodiscard]] Status Remove(const JournalEntry& e);
  // Forgets every entry and deletes the file.
  [[nodiscard]] Status Clear();

 private:
  explicit Journal(std::string path) : path_(std::move(path)) {}
  Status saveLocked();
  const std::string path_;
  mutable std::mutex mu_;
  std::vector<JournalEntry> entries_;
};

// The folder for the tunnel service's state files, created 0700 when
// missing: /var/lib/amneziawg for root, else $XDG_STATE_HOME/amneziawg.
[[nodiscard]] Result<std::string> StateDirectory();
// "<StateDirectory>/<tunnelName>.journal".
[[nodiscard]] Result<std::string> DefaultJournalPath(const std::string& tunnelName);

}  // namespace tavrio::netcfg
