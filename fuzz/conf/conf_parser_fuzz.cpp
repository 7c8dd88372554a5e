// Feeds arbitrary bytes to the configuration parser (with its encoding
// fallbacks), then writes the device configuration of whatever parses, with a
// resolver that never touches the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "conf/parse_error.h"
#include "conf/parser.h"
#include "conf/uapi_writer.h"

namespace {

class offlineResolver : public tavrio::conf::Resolver {
 public:
  tavrio::Result<std::string> LookupOnce(const std::string& host) override {
    if (host.size() % 2) return std::string("192.0.2.1");
    return tavrio::Error::WithPayload(
        "not found", tavrio::conf::ResolveFailure{tavrio::conf::ResolveFailure::kHostNotFound, 0});
  }
  std::chrono::milliseconds Uptime() override { return std::chrono::hours(1); }
  bool InternetConnected() override { return true; }
  void Sleep(std::chrono::milliseconds) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = tavrio::conf::FromWgQuickWithUnknownEncoding(text, "fuzz");
  if (!cfg.ok()) {
    // Every refusal is a ParseError or a number-conversion error.
    const auto& e = cfg.error();
    if (!e.Find<tavrio::conf::ParseError>() && !e.Find<tavrio::conf::NumError>()) __builtin_trap();
    return 0;
  }
  cfg->DeduplicateNetworkEntries();
  offlineResolver r;
  auto uapi = tavrio::conf::ToUAPI(*cfg, r);
  if (uapi.ok() && (uapi->empty() || uapi->back() != '\n')) __builtin_trap();
  for (const auto& p : cfg->Peers) {
    for (const auto& a : p.AllowedIPs) (void)a.Network();
    (void)p.Endpoint.String();
  }
  return 0;
}
