#include "base/text_clip.h"

namespace tavrio {

std::string ClipText(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t cut = maxBytes;
  // Step back over continuation bytes (10xxxxxx) so the sequence they belong
  // to is dropped whole; a UTF-8 sequence has at most three of them.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(s.substr(0, cut));
  out += "\u2026";
  return out;
}

}  // namespace tavrio
