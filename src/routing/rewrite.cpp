#include "routing/rewrite.h"

#include "routing/internal/sections.h"

namespace tavrio::routing {

Result<std::string> RewriteAllowedIPs(std::string_view configText, const RewriteOptions& options) {
  using namespace internal;
  if (options.V4Prefixes.empty()) return Error("no V4Prefixes given");
  auto sections = splitSections(configText);
  // One buffer reserved up front: the input, room for the usual inserted
  // lines, and for long prefix lists their own size in every peer section.
  size_t peerSections = 0;
  for (const auto& s : sections) peerSections += !s.header.empty() && sectionIs(s.header, "Peer");
  const size_t inserted = options.V4Prefixes.size() * 20 + 64;
  std::string out;
  out.reserve(configText.size() + 8192 + (inserted > 8192 ? peerSections * inserted : 0));
  int peers = 0;
  for (const auto& s : sections) {
    if (!s.header.empty()) {
      out.append(s.header);
      out += '\n';
    }
    bool peer = !s.header.empty() && sectionIs(s.header, "Peer");
    if (peer) {
      ++peers;
      writeAllowedIPs(out, options.V4Prefixes, options.IPv6CatchAll, options.ChunkSize);
    }
    for (auto line : s.body) {
      if (peer && isAllowedIPsLine(line)) continue;
      out.append(line);
      out += '\n';
    }
  }
  if (peers == 0) return Error("no [Peer] section found in config");
  return out;
}

}  // namespace tavrio::routing
