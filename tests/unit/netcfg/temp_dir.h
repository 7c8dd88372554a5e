// A private temporary folder removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tavrio::testing {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tavrio-netcfg-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace tavrio::testing
