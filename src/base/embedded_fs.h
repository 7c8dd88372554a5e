// A read-only file tree compiled into the executable (the UI, icons).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrio {

class EmbeddedFS {
 public:
  EmbeddedFS() = default;
  // `files` maps slash-separated paths ("frontend/dist/index.html") to bytes
  // that live for the whole process.
  explicit EmbeddedFS(std::map<std::string, std::string_view> files) : files_(std::move(files)) {}

  std::optional<std::string_view> Read(const std::string& path) const {
    auto it = files_.find(path);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, std::string_view>& Files() const { return files_; }

 private:
  std::map<std::string, std::string_view> files_;
};

}  // namespace tavrio
