// The tunnel interface's stable identity: the same configuration always yields
// the same 16 bytes, and any change of name, private key, peers or their
// allowed addresses yields others. It is kept as the interface alias.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "conf/config.h"

namespace tavrio::tunnelservice {

using GUID = std::array<uint8_t, 16>;

// The first 16 bytes of BLAKE2s-256 over: a fixed 55-byte label; the name
// (length-prefixed, 4-byte little-endian); the interface's public key; the
// peer count; per peer in ascending public-key order its key, its allowed
// address count and each address text "%s/%d" (length-prefixed), sorted IPv4
// first, then by prefix length, then by address bytes. Texts are hashed as
// they are: tunnel names and address texts are ASCII, which normalisation
// form C leaves unchanged.
GUID deterministicGUID(const conf::Config& c);

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" with the first three groups read as
// little-endian numbers, as a GUID held in memory order prints.
std::string GUIDString(const GUID& g);

}  // namespace tavrio::tunnelservice
