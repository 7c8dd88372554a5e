/*
 * Parses decimal integers and reports failures in a fixed error format. Both parsers choose a
 * largest magnitude and hand the text to digits, which separates bad syntax from overflow; Atoi
 * strips the sign first but quotes the whole input in its errors.
 */
#include "device/obfs/go_parse.h"

#include <string>

#include "base/gofmt.h"

namespace tavrio::device::obfs {
namespace {

Error numError(std::string_view fn, std::string_view s, std::string_view what) {
  return Error(fmt::format("strconv.{}: parsing {}: {}", fn, gofmt::Quote(s), what));
}

// Digits only; sets overflow when the value exceeds `max`.
bool digits(std::string_view s, uint64_t max, uint64_t& out, bool& overflow) {
  if (s.empty()) return false;
  uint64_t v = 0;
  overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 255 and v 25, digit 5 passes (250 / 10
    // = 25) and digit 6 overflows (249 / 10 = 24).
    if (overflow || v > (max - d) / 10) {
      overflow = true;
      continue;  // keep scanning: a bad character still wins over range
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

Result<uint64_t> ParseUintDecimal(std::string_view s, int bits) {
  // Shifting a 64-bit value by 64 is undefined, so that width is handled apart.
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!digits(s, max, v, overflow)) return numError("ParseUint", s, "invalid syntax");
  if (overflow) return numError("ParseUint", s, "value out of range");
  return v;
}

Result<int64_t> Atoi(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  // The negative range reaches one further, to 2^63.
  const uint64_t max = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!digits(body, max, v, overflow)) return numError("Atoi", s, "invalid syntax");
  if (overflow) return numError("Atoi", s, "value out of range");
  // Negating while unsigned keeps -2^63 free of signed overflow.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace tavrio::device::obfs
