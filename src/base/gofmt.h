// Renders values the way the product's quoted texts expect them:
//   Quote(s)      -> "..." with escapes (the %q form)
//   BackQuote(s)  -> `...` when the text allows it, else Quote(s) (the %#q form)
//   FormatDuration(d) -> 12h0m0s, 1m0s, 6s, 1.5s, 250ms, 0s (the %v form of a duration)
//   Bool(b)       -> true / false
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tavrio::gofmt {

std::string Quote(std::string_view s);
std::string BackQuote(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);
inline const char* Bool(bool b) { return b ? "true" : "false"; }

}  // namespace tavrio::gofmt
