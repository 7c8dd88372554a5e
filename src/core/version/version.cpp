/*
 * Supplies the built-in version text and orders versions by their numbers. Comparison splits both
 * texts into integers and goes position by position, so letters never affect the order; whether a
 * text is a development build is decided separately by searching it for marker words.
 */
#include "core/version/version.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

#ifndef TAVRIO_APP_VERSION
#define TAVRIO_APP_VERSION "1.0.0.7"
#endif

namespace tavrio::version {

const std::string& AppVersion() {
  static const std::string v = TAVRIO_APP_VERSION;
  return v;
}

std::string LocalVersion() {
  std::string v(strings::TrimSpace(AppVersion()));
  return v.empty() ? "0.0.0-dev" : v;
}

bool isDevVersionText(std::string_view v) {
  std::string t(strings::TrimSpace(v));
  if (t.empty()) return true;
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  return t.find("dev") != std::string::npos || t.find("snapshot") != std::string::npos;
}

bool IsDevVersion() { return isDevVersionText(AppVersion()); }

std::vector<long long> splitToInts(std::string_view text) {
  std::vector<long long> out;
  long long cur = 0;
  bool pending = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      cur = cur * 10 + (c - '0');
      pending = true;
    } else if (c == '.') {
      // A dot closes a position even without digits, which keeps later numbers in place: "1..2"
      // gives 1, 0, 2.
      out.push_back(pending ? cur : 0);
      cur = 0;
      pending = false;
    } else if (pending) {
      out.push_back(cur);
      cur = 0;
      pending = false;
    }
  }
  // Stores a number that ends with the text; a trailing dot adds nothing, so "1." gives just 1.
  if (pending) out.push_back(cur);
  return out;
}

int compareVersions(std::string_view first, std::string_view second) {
  auto a = splitToInts(first);
  auto b = splitToInts(second);
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    long long x = i < a.size() ? a[i] : 0;
    long long y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

}  // namespace tavrio::version
