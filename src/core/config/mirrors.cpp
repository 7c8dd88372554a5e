/*
 * Keeps an optional process-wide override behind a mutex and works the settings out afresh on each
 * CurrentMirrors() call. A reader gets its own copy, so a later SetMirrors() or ResetMirrors()
 * affects the next lookup, not one in progress.
 */
#include "core/config/mirrors.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "base/strings.h"

namespace tavrio::config {
namespace {

std::mutex mu;
std::optional<MirrorSettings> override_;

std::string withSlash(std::string s) {
  if (!s.empty() && s.back() != '/') s += '/';
  return s;
}

}  // namespace

MirrorSettings BuiltinMirrors() {
  return MirrorSettings{
      {
          "https://raw.githubusercontent.com/tavrio-app/client-config/main/",
          "https://storage.googleapis.com/tavrio-client-config/",
          "https://tavrio-web-config.website.yandexcloud.net/",
      },
      "https://github.com/tavrio-app/releases/raw/main/",
  };
}

MirrorSettings CurrentMirrors() {
  {
    std::lock_guard lk(mu);
    // An override wins whole: even with an empty base list, neither the environment nor the
    // built-in values fill it in.
    if (override_) return *override_;
  }
  MirrorSettings s = BuiltinMirrors();
  if (const char* env = std::getenv("TAVRIO_MIRROR_BASES"); env && *env) {
    std::vector<std::string> bases;
    std::string all = env;
    size_t start = 0;
    // The bound includes size() itself, so the text after the last comma may be empty: "a, b/,"
    // gives "a/" and "b/", and the empty third piece is dropped.
    while (start <= all.size()) {
      size_t comma = all.find(',', start);
      std::string one(strings::Trim(
          std::string_view(all).substr(start, comma == std::string::npos ? std::string::npos : comma - start),
          " \t"));
      if (!one.empty()) bases.push_back(withSlash(one));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // A value made up of commas and blanks keeps the built-in mirrors.
    if (!bases.empty()) s.bases = std::move(bases);
  }
  return s;
}

void SetMirrors(MirrorSettings settings) {
  for (auto& b : settings.bases) b = withSlash(b);
  settings.downloadBase = withSlash(settings.downloadBase);
  std::lock_guard lk(mu);
  override_ = std::move(settings);
}

void ResetMirrors() {
  std::lock_guard lk(mu);
  override_.reset();
}

std::vector<std::string> MirrorAddresses(const std::string& productName, const std::string& file) {
  std::vector<std::string> out;
  for (const auto& b : CurrentMirrors().bases) {
    std::string address = b;
    out.push_back(std::move(address.append(productName).append("/desktop/").append(file)));
  }
  return out;
}

}  // namespace tavrio::config
