/*
 * Maps a URL path to an embedded file and its content type. LookupAsset cuts the path down to a
 * relative name, refuses dot segments and backslashes, then reads that name below the root. A miss
 * ends in index.html or in nothing, depending on the last segment.
 */
#include "shell/common/assets.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tavrio::shell {
namespace {

constexpr std::string_view root = "frontend/dist";

bool hasDotSegment(std::string_view p) {
  size_t start = 0;
  // The <= gives the empty segment after a trailing slash its turn; "a/.." yields "a" at 0 and
  // ".." at 2. Only whole segments count, so "..a" passes.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto seg = p.substr(start, end - start);
    if (seg == "." || seg == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::string ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "v1.2/app" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(path.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [e, t] : types) {
    if (e == ext) return std::string(t);
  }
  return "application/octet-stream";
}

std::optional<Asset> LookupAsset(const EmbeddedFS& fs, std::string_view urlPath) {
  if (auto q = urlPath.find_first_of("?#"); q != std::string_view::npos) urlPath = urlPath.substr(0, q);
  while (!urlPath.empty() && urlPath.front() == '/') urlPath.remove_prefix(1);
  // Runs after the query is cut, so dots or backslashes in a query do not matter.
  if (hasDotSegment(urlPath) || urlPath.find('\\') != std::string_view::npos) return std::nullopt;
  std::string rel = urlPath.empty() || urlPath.back() == '/' ? std::string(urlPath) + "index.html"
                                                             : std::string(urlPath);
  if (auto body = fs.Read(std::string(root) + "/" + rel)) return Asset{*body, ContentTypeFor(rel)};
  auto lastSeg = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
  // A missing "assets/x.js" must fail rather than come back as HTML, while "settings/network" gets
  // the page.
  if (lastSeg.find('.') != std::string::npos) return std::nullopt;
  if (auto body = fs.Read(std::string(root) + "/index.html")) return Asset{*body, ContentTypeFor("index.html")};
  return std::nullopt;
}

}  // namespace tavrio::shell
