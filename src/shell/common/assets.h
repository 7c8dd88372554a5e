// The embedded UI as a web server sees it: URL paths mapped onto the files
// under "frontend/dist" with their content types.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/embedded_fs.h"

namespace tavrio::shell {

struct Asset {
  std::string_view body;
  std::string contentType;
};

// The file for a URL path ("/", "/index.html", "/assets/x.js"; a query or
// fragment is ignored). Paths with "." or ".." segments are never served. A
// path without a file extension that names no file falls back to
// index.html, so the page's own routes load the page.
std::optional<Asset> LookupAsset(const EmbeddedFS& fs, std::string_view urlPath);

// The content type for a file name, by its extension.
std::string ContentTypeFor(std::string_view path);

}  // namespace tavrio::shell
