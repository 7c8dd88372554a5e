// Decoding of "vpn://" keys.
//
// A key is unpadded URL-safe base64 (line breaks inside are skipped) of a
// 4-byte big-endian length followed by a zlib stream of a JSON object, or -
// with a zero length - by the JSON itself. Bytes that are not in this frame
// at all are taken as the JSON text. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::vpnkey {

struct DecodedKey {
  std::string APIEndpoint;    // "api_endpoint": backend base address, may be empty
  std::string APIKey;         // "api_key": the subscription's public request id, never empty
  int64_t ConfigVersion = 0;  // "config_version"
  std::string Description;    // "description"
  std::string Protocol;       // "protocol"
};

// Errors: "empty key", "base64 decode: ...", "decompress: ...",
// "json parse: ...", "api_key is missing in key".
[[nodiscard]] Result<DecodedKey> Decode(std::string_view text);

// The framing step alone: fewer than 4 bytes come back unchanged; a zero
// length gives the rest; otherwise the rest is inflated, unless it does not
// start with a valid zlib header, in which case the whole input comes back.
[[nodiscard]] Result<std::string> decompress(std::string_view bytes);

// Unpadded URL-safe base64 decoding; line feeds and carriage returns are
// skipped, any other byte outside the alphabet is an error.
[[nodiscard]] Result<std::string> decodeBase64URL(std::string_view text);

}  // namespace tavrio::vpnkey
