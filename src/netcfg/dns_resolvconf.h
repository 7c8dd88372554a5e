// DNS through the resolver file. The first Set saves the file exactly as it
// is (content and mode, or the symbolic link, or its absence) in the journal,
// then replaces it; Flush puts the saved state back. The file is replaced by
// a rename, never written through a link; a file that is a mount point of its
// own (a bind mount, as in containers and under `ip netns exec`), which a
// rename cannot replace, is written in place (truncated, written, synced),
// both when set and when restored.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "netcfg/dns_configurator.h"
#include "netcfg/journal.h"

namespace tavrio::netcfg {

class ResolvConfConfigurator final : public DNSConfigurator {
 public:
  ResolvConfConfigurator(std::string path, Journal* journal) : path_(std::move(path)), journal_(journal) {}

  std::string Name() const override { return path_; }
  Status Set(const std::string& ifname, int family, const DNSSettings& s) override;
  Status Flush(const std::string& ifname) override;

  // Takes a copy of the file's present state.
  [[nodiscard]] static Result<FileBackup> Save(const std::string& path);
  // Puts a saved state back exactly.
  [[nodiscard]] static Status Restore(const FileBackup& b);

 private:
  std::string path_;
  Journal* journal_;
  std::mutex mu_;
  std::optional<JournalEntry> saved_;
  std::string owner_;  // the interface whose settings are in the file
  std::map<int, DNSSettings> families_;
};

}  // namespace tavrio::netcfg
