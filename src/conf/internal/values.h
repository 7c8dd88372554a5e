// Readers for the value forms of the configuration text. Each returns the
// parsed value or the error the parser reports for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conf/endpoint.h"
#include "conf/ipcidr.h"
#include "conf/key.h"

namespace tavrio::conf::internal {

Error Fail(std::string why, std::string_view offender);

[[nodiscard]] Result<uint16_t> ParsePort(std::string_view s);
[[nodiscard]] Result<uint16_t> ParseMTU(std::string_view s);
// 0..65535, else "Invalid <name>".
[[nodiscard]] Result<uint16_t> ParseUint16Named(std::string_view s, std::string_view name);
// 0..4294967295, else "Invalid <name>".
[[nodiscard]] Result<uint32_t> ParseUint32Named(std::string_view s, std::string_view name);
[[nodiscard]] Result<uint16_t> ParsePersistentKeepalive(std::string_view s);
[[nodiscard]] Result<bool> ParseTableOff(std::string_view s);
// Checks "N" or "N-M" (each 0..4294967295, N <= M); returns the text as is.
[[nodiscard]] Result<std::string> ParseMagicHeader(std::string_view s, std::string_view name);
[[nodiscard]] Result<Key> ParseKey(std::string_view s);
// Splits at "," and trims; an empty item is "Two commas in a row".
[[nodiscard]] Result<std::vector<std::string_view>> SplitList(std::string_view s);
[[nodiscard]] Result<IPCidr> ParseIPCidr(std::string_view s);
[[nodiscard]] Result<Endpoint> ParseEndpoint(std::string_view s);

}  // namespace tavrio::conf::internal
