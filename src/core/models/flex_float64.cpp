/*
 * Reads a price from a JSON number or a numeric string and writes it back as a number. Strings go
 * through parseFloat, whose checks are narrower than those of strtod.
 */
#include "core/models/flex_float64.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace tavrio::models {
namespace {

// Strict decimal floating-point syntax: the whole text must be the number.
// Hexadecimal forms, "inf" and "nan" are refused, as are blanks.
Result<double> parseFloat(const std::string& s) {
  auto fail = [&] { return Error(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", s.empty() ? "\"\"" : "\"" + s + "\"")); };
  if (s.empty()) return fail();
  for (char c : s) {
    // strtod alone would skip leading blanks and take "0x10", "inf" and "nan"; this filter stops
    // them first.
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-' ||
          c == '_')) {
      return fail();
    }
  }
  if (s.find('_') != std::string::npos) return fail();
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use: for "1.2.3" it reads 1.2 and leaves ".3",
  // so the text is refused.
  if (end != s.c_str() + s.size()) return fail();
  // ERANGE is also set on underflow, so infinity is tested too: "1e999" fails, while "1e-999"
  // passes as a value at or near zero.
  if (errno == ERANGE && std::isinf(d)) {
    return Error(fmt::format("strconv.ParseFloat: parsing \"{}\": value out of range", s));
  }
  return d;
}

}  // namespace

Result<FlexFloat64> FlexFloat64::FromJSON(const Json& v) {
  if (v.is_string()) {
    auto d = parseFloat(v.get<std::string>());
    if (!d.ok()) return d.error();
    return FlexFloat64{*d};
  }
  if (v.is_number()) return FlexFloat64{v.get<double>()};
  return Error(fmt::format("strconv.ParseFloat: parsing {}: invalid syntax",
                           "\"" + v.dump(-1, ' ', false, Json::error_handler_t::replace) + "\""));
}

OrderedJson FlexFloat64::ToJSON() const {
  // Whole numbers are written without a fraction ("199", not "199.0").
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e15) {
    // The bound keeps the cast within int64 and the value exact; from 1e15 on, the double itself
    // is written.
    return OrderedJson(static_cast<int64_t>(value));
  }
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(value)) return OrderedJson(nullptr);
  return OrderedJson(value);
}

}  // namespace tavrio::models
