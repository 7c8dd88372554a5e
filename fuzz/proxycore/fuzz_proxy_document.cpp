// Configuration documents come from the backend: the parser must accept or
// refuse any text (JSON or YAML) without crashing, and a document it accepts
// must be one the matcher can use: every rule's target resolves to a proxy.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "proxycore/config/parse.h"
#include "proxycore/rule_matcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::proxycore;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t notices = 0;
  auto doc = config::ParseDocument(text, [&](int, const std::string&) { ++notices; });
  if (!doc.ok()) return 0;
  for (const auto& r : doc->rules) {
    if (!doc->Resolve(r.target)) __builtin_trap();
  }
  for (const auto& g : doc->groups) {
    if (!doc->FindProxy(g.resolved)) __builtin_trap();
  }
  RuleMatcher m(std::make_shared<const config::Document>(std::move(*doc)));
  // A destination made from the input's first bytes.
  Destination d;
  d.port = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
  d.domain = std::string(text.substr(0, std::min<size_t>(size, 24)));
  if (size >= 6) d.ip.assign(data + 2, data + 6);
  if (!m.Match(d, [&](const std::string&) {
          return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(16, 1));
        }).proxy) {
    __builtin_trap();
  }
  return 0;
}
