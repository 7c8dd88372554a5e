// The proxy configuration document dev-backend serves in its VLESS envelopes,
// read from a file as an operator writes it (JSON or YAML) and turned into
// the JSON object the backend puts under "mihomo_config".
#pragma once

#include <string>

#include "base/error.h"

namespace tavrio::devbackend {

// The document in `path` as compact JSON text. A text that starts with "{"
// (after white space) is read as JSON, anything else as YAML. Fails, naming
// the file, when it cannot be read, does not parse, or is not an object.
[[nodiscard]] Result<std::string> ReadVLESSDocument(const std::string& path);

}  // namespace tavrio::devbackend
