#include "base/log_text.h"

#include <fmt/format.h>

#include <algorithm>

namespace tavrio::log {

std::string Redacted(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() <= 4) return "***";
  return "***" + std::string(secret.substr(secret.size() - 4));
}

namespace {

// The escaped form of the character at text[i] and its length in bytes, or
// an empty string when the byte passes through unchanged.
std::string escapeAt(std::string_view text, size_t i, size_t& len) {
  len = 1;
  const auto c = static_cast<unsigned char>(text[i]);
  switch (c) {
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("\\x{:02x}", c);
  // U+0085 (C2 85), U+2028 and U+2029 (E2 80 A8/A9) end lines in some viewers.
  if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
    len = 2;
    return "\\u0085";
  }
  if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80) {
    const auto d = static_cast<unsigned char>(text[i + 2]);
    if (d == 0xa8 || d == 0xa9) {
      len = 3;
      return d == 0xa8 ? "\\u2028" : "\\u2029";
    }
  }
  return "";
}

}  // namespace

std::string SingleLine(std::string_view text, size_t maxBytes) {
  std::string out;
  out.reserve(std::min(text.size(), maxBytes));
  size_t i = 0;
  while (i < text.size()) {
    size_t len = 1;
    std::string esc = escapeAt(text, i, len);
    std::string_view piece = esc.empty() ? text.substr(i, 1) : std::string_view(esc);
    if (esc.empty()) {
      // Keep a UTF-8 sequence whole: its continuation bytes come along.
      while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xc0) == 0x80 &&
             (static_cast<unsigned char>(text[i]) & 0xc0) == 0xc0 && len < 4) {
        ++len;
      }
      piece = text.substr(i, len);
    }
    if (out.size() + piece.size() > maxBytes) break;
    out += piece;
    i += len;
  }
  if (i < text.size()) out += fmt::format(" ...[{} bytes cut]", text.size() - i);
  return out;
}

}  // namespace tavrio::log
