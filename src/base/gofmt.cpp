/*
 * Turns strings and durations into display text: double-quoted with escapes, back-quoted when the
 * content can stand raw, or a duration with unit suffixes. Both quoting functions walk the input
 * with the same UTF-8 decoder, which consumes at least one byte per call, so their loops end on
 * malformed input too. No state is kept between calls.
 */
#include "base/gofmt.h"

#include <cstdint>
#include <optional>

namespace tavrio::gofmt {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or nullopt (advancing by one byte) for an invalid sequence.
std::optional<char32_t> decodeRune(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) { ++i; return b0; }
  int len = 0;
  // `min` is the smallest code point that needs this many bytes. It exposes overlong forms: C0 80
  // decodes to 0, which is below 0x80, and is refused.
  char32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min = 0x10000; }
  else { ++i; return std::nullopt; }
  // A sequence cut off by the end of the text gives up its lead byte only; the bytes after it are
  // then judged one by one, so a final E2 82 is quoted as \xe2\x82.
  if (i + len > s.size()) { ++i; return std::nullopt; }
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) { ++i; return std::nullopt; }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return std::nullopt; }
  i += len;
  return cp;
}

// Printable in the sense of the quoting rules: letters, marks, numbers,
// punctuation, symbols and the ASCII space. Control, format, separator
// (other than U+0020), private-use and non-character code points are not.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask ignores the lowest bit and the plane, so this catches the last two code points of
  // each plane: U+FFFE, U+FFFF, U+1FFFE and so on.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;
  return true;
}

// Fixed width, highest digit first: v = 0x7 with two digits gives "07".
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
}

// Formats v/10^prec with trailing zeros of the fraction removed.
std::string fracString(uint64_t v, int prec) {
  // Padding to more than `prec` digits leaves at least one for the integer part: v = 5 with prec 3
  // becomes "0005", then "0.005". For v = 1500 the split is "1" and "500", and trimming gives
  // "1.5".
  std::string digits = std::to_string(v);
  if (prec == 0) return digits;
  while (static_cast<int>(digits.size()) <= prec) digits.insert(digits.begin(), '0');
  std::string intPart = digits.substr(0, digits.size() - prec);
  std::string frac = digits.substr(digits.size() - prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? intPart : intPart + "." + frac;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    auto r = decodeRune(s, i);
    if (!r) {
      out += "\\x";
      // decodeRune has already moved i past the bad byte, so it is read through `start`.
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    char32_t c = *r;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrint(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x80) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += "\\U";
      appendHex(out, c, 8);
    }
  }
  out += '"';
  return out;
}

std::string BackQuote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = decodeRune(s, i);
    // A back quote would end the literal early. The fallback quotes the whole of s, not just the
    // rest.
    if (!r || *r == '`' || *r == 0xFEFF) return Quote(s);
    if (*r < 0x20 && *r != '\t') return Quote(s);
    if (*r == 0x7F) return Quote(s);
  }
  return "`" + std::string(s) + "`";
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Work in unsigned so the most negative value survives negation.
  uint64_t u = neg ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fracString(u, 3) + "µs";
    else out = fracString(u, 6) + "ms";
  } else {
    // Seconds keep the fraction while minutes and hours are whole: 90.5 s leaves 30.5 s and one
    // minute, giving "1m30.5s". Hours are the largest unit, so two days print as "48h0m0s".
    uint64_t secsNanos = u % 60000000000ULL;
    uint64_t totalMin = u / 60000000000ULL;
    out = fracString(secsNanos, 9) + "s";
    if (totalMin > 0) {
      uint64_t hours = totalMin / 60;
      out = std::to_string(totalMin % 60) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tavrio::gofmt
