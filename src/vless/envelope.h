// The backend's VLESS answer (the envelope) turned into the document the
// proxy core runs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrio::vless {

// The envelope is {"data": {"mihomo_config": DOCUMENT}, "error": {"code":
// …, "localized_message": …}}. Returns DOCUMENT as JSON text with its "tun"
// member forced on: "enable" true and "device" `tunnelName` (both always
// overwritten), "stack" "gvisor" only when absent; a "tun" that is not an
// object is replaced by a new one. Every other member stays as received;
// members are written in ascending key order. Errors (texts from the server
// are cut to a few hundred bytes):
//   "vless: empty response body"
//   "vless: parse envelope: <cause>"
//   "vless: server error <code>: <localized message>"  (when error.code is set)
//   "vless: envelope missing data.mihomo_config"       (absent or null)
//   "vless: parse mihomo_config: <cause>"               (not a JSON object)
//   "vless: encode mihomo_config: <cause>"
[[nodiscard]] Result<std::string> prepareMihomoConfig(std::string_view body, const std::string& tunnelName);

}  // namespace tavrio::vless
