/*
 * Converts decimal text to 64-bit integers and reports failure as an Error with a NumError
 * payload. Each parser works out its limit, passes the digits to a shared scanner and turns a
 * failure into an error that quotes the whole input, sign included. Bad syntax is tested before
 * overflow, so it wins when both apply.
 */
#include "base/strconv.h"

#include <limits>

#include "base/gofmt.h"

namespace tavrio::strconv {
namespace {

Error numError(const char* func, std::string_view s, bool range) {
  NumError ne{func, std::string(s), range};
  return Error::WithPayload(fmt::format("strconv.{}: parsing {}: {}", func, gofmt::Quote(s),
                                        range ? "value out of range" : "invalid syntax"),
                            std::move(ne));
}

// Digits only; saturates and reports overflow beyond `max`.
bool digits(std::string_view s, uint64_t max, uint64_t& out, bool& overflow) {
  // Refusing empty text here also makes a lone "+" or "-" a syntax error, since Atoi strips the
  // sign first.
  if (s.empty()) return false;
  uint64_t v = 0;
  overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d > max without computing the product, which could wrap. With max 255 and v
    // 25, d = 5 passes (250 / 10 = 25) and d = 6 overflows (249 / 10 = 24).
    if (overflow || v > (max - d) / 10) {
      overflow = true;
      continue;  // keep checking syntax: a bad digit later is a syntax error
    }
    v = v * 10 + d;
  }
  out = v;
  return true;
}

}  // namespace

Result<int64_t> Atoi(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!digits(body, limit, v, overflow)) return numError("Atoi", s, false);
  if (overflow) return numError("Atoi", s, true);
  // The magnitude 2^63 does not fit in int64_t, so it cannot be cast and then negated.
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; 16 bits give 65535.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!digits(s, max, v, overflow)) return numError("ParseUint", s, false);
  if (overflow) return numError("ParseUint", s, true);
  return v;
}

}  // namespace tavrio::strconv
