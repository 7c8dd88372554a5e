/*
 * Parses, prints, draws from and compares the inclusive ranges of message-type values.
 * NewMagicHeader refuses reversed ranges, which Generate and Overlaps rely on;
 * CheckHeadersDisjoint then ensures that a type value belongs to at most one message kind.
 */
#include "device/obfs/magic_header.h"

#include <vector>

#include "base/strconv.h"

namespace tavrio::device::obfs {

std::string MagicHeader::GenSpec() const {
  if (start == end) return fmt::format("{}", start);
  return fmt::format("{}-{}", start, end);
}

Result<uint32_t> MagicHeader::Generate(Random& r) const {
  // One value needs no draw (every transport message of a plain profile).
  if (start == end) return start;
  auto v = UniformInRange(r, start, end);
  if (!v) return v.error();
  return static_cast<uint32_t>(*v);
}

Result<MagicHeader> NewMagicHeader(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t from = 0;
  for (;;) {
    // A dash is purely a separator, so "-5" splits into an empty part and "5". After a trailing
    // dash, from equals the text's size, where substr still gives an empty part.
    const size_t dash = text.find('-', from);
    parts.push_back(text.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (parts.size() > 2) return Error("bad format");
  uint32_t values[2] = {0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = strconv::ParseUint(parts[i], 32);
    if (!v) return Error::Wrap(fmt::format("failed to parse {}", parts[i]), v.error());
    values[i] = static_cast<uint32_t>(*v);
  }
  // A single number serves as both ends: "5" becomes 5 to 5.
  MagicHeader h{values[0], parts.size() == 2 ? values[1] : values[0]};
  if (h.end < h.start) return Error("wrong range specified");
  return h;
}

bool Overlaps(const MagicHeader& a, const MagicHeader& b) {
  // Ends are inclusive, so 1-5 and 5-9 overlap: 9 >= 1 and 5 >= 5.
  return b.end >= a.start && a.end >= b.start;
}

Headers DefaultHeaders() { return {MagicHeader{1, 1}, MagicHeader{2, 2}, MagicHeader{3, 3}, MagicHeader{4, 4}}; }

Status CheckHeadersDisjoint(const Headers& h) {
  for (size_t i = 0; i < h.size(); ++i) {
    for (size_t j = i + 1; j < h.size(); ++j) {
      if (Overlaps(h[i], h[j])) return Error("headers must not overlap");
    }
  }
  return OK();
}

}  // namespace tavrio::device::obfs
