/*
 * Turns configuration text of doubtful encoding into UTF-8 and lower-cases ASCII. Each decoder
 * walks its input once and puts U+FFFD where the input is malformed, so bad bytes never stop it.
 * Characters built from UTF-16 go through one encoder, while valid UTF-8 sequences are copied as
 * they stand.
 */
#include "conf/internal/text.h"

#include <cstdint>

namespace tavrio::conf::internal {
namespace {

// Writes one code point as one to four bytes: the lead byte shows the length and each further byte
// carries six bits. U+20AC takes the three-byte branch and becomes E2 82 AC. The value is not
// checked here, so callers must pass no surrogates.
void appendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes outside A-Z stay as they are, so multi-byte UTF-8 sequences survive and the locale
    // plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string DecodeUTF8Lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t need = 0;
    uint32_t r = 0, min = 0;
    // C0 and C1 could only start overlong forms and F5 upwards would exceed U+10FFFF, so these
    // leads leave need at 0 and count as bad.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
      r = c & 0x1F;
      min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      r = c & 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      r = c & 0x07;
      min = 0x10000;
    }
    bool ok = need > 0;
    if (ok) {
      for (size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
          ok = false;
          break;
        }
        unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) {
          ok = false;
          break;
        }
        r = (r << 6) | (cc & 0x3F);
      }
    }
    // Refuses overlong forms and encoded surrogates: E0 80 80 gives r = 0, below the minimum of
    // 0x800.
    if (ok && (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))) ok = false;
    if (!ok) {
      appendRune(out, kReplacement);
      ++i;  // one replacement per bad byte
      continue;
    }
    out.append(s.substr(i, need + 1));
    i += need + 1;
  }
  return out;
}

std::string DecodeUTF16(std::string_view s, bool bigEndian, bool honourBOM) {
  size_t i = 0;
  if (honourBOM && s.size() >= 2) {
    unsigned char a = static_cast<unsigned char>(s[0]), b = static_cast<unsigned char>(s[1]);
    if (a == 0xFE && b == 0xFF) {
      bigEndian = true;
      i = 2;
    } else if (a == 0xFF && b == 0xFE) {
      bigEndian = false;
      i = 2;
    }
  }
  auto unit = [&](size_t at) -> uint32_t {
    unsigned char a = static_cast<unsigned char>(s[at]), b = static_cast<unsigned char>(s[at + 1]);
    return bigEndian ? (uint32_t{a} << 8 | b) : (uint32_t{b} << 8 | a);
  };
  std::string out;
  out.reserve(s.size());
  while (i + 1 < s.size()) {
    uint32_t u = unit(i);
    i += 2;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < s.size()) {
        uint32_t lo = unit(i);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          i += 2;
          // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          appendRune(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
          continue;
        }
      }
      // Only the high surrogate is used up; the unit after it is decoded on its own in the next
      // round.
      appendRune(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendRune(out, kReplacement);
    } else {
      appendRune(out, u);
    }
  }
  if (i < s.size()) appendRune(out, kReplacement);  // odd trailing byte
  return out;
}

}  // namespace tavrio::conf::internal
