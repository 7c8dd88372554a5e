#include "device/obfs/obf_chain.h"

#include <chrono>
#include <string>

#include "device/obfs/limits.h"
#include "device/obfs/obf_builders.h"
#include "device/obfs/salamander.h"

namespace tavrio::device::obfs {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Splits on runs of whitespace, so "r  4" gives "r" and "4". The views point into `s` and are
// usable only while that text lives.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    const size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

size_t ObfChain::ObfuscatedLen(size_t dataLen) const {
  size_t n = 0;
  for (const auto& o : obfs_) n += o->ObfuscatedLen(dataLen);
  return n;
}

Status ObfChain::Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data, const ObfEnv& env) const {
  if (out.size() < ObfuscatedLen(data.size())) return Error("output area too small");
  size_t pos = 0;
  for (const auto& o : obfs_) {
    const size_t n = o->ObfuscatedLen(data.size());
    // The element gets exactly its own share of `out`. On failure, the bytes written by earlier
    // elements stay there.
    if (auto st = o->Obfuscate(out.subspan(pos, n), data, env); !st) return st;
    pos += n;
  }
  return OK();
}

size_t ObfChain::DeobfuscatedLen(size_t inLen) const {
  // ObfuscatedLen grows with the data length, so the data length that
  // produces inLen (if any) is found by bisection.
  size_t lo = 0, hi = inLen;
  // Finds the smallest data length whose output reaches inLen. For <d><ds> and 7 bytes: 3 data
  // bytes give 3 + 4 = 7, so hi = 3; then 1 gives 3 and 2 gives 5, so lo ends at 3.
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (ObfuscatedLen(mid) < inLen) lo = mid + 1; else hi = mid;
  }
  return ObfuscatedLen(lo) == inLen ? lo : 0;
}

Result<std::vector<uint8_t>> ObfChain::Deobfuscate(std::span<const uint8_t> in) const {
  const size_t n = DeobfuscatedLen(in.size());
  // A result of 0 means either "no data" or "no fit", so the length is checked again. A lone <r 4>
  // given 5 bytes stops here.
  if (ObfuscatedLen(n) != in.size()) return Error("input length does not match template");
  std::vector<uint8_t> data;
  size_t pos = 0;
  for (const auto& o : obfs_) {
    const size_t share = o->ObfuscatedLen(n);
    if (!o->Deobfuscate(data, in.subspan(pos, share))) return Error("input does not match template");
    pos += share;
  }
  return data;
}

Result<std::vector<uint8_t>> ObfChain::Generate(Random& r) const {
  std::vector<uint8_t> out(ObfuscatedLen(0));
  ObfEnv env;
  env.random = &r;
  env.unixSeconds = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (auto st = Obfuscate(out, {}, env); !st) return st.error();
  return out;
}

Result<ObfChain> NewObfChain(std::string_view text) {
  ObfChain chain;
  std::vector<std::string> errors;
  size_t pos = 0;
  for (;;) {
    const size_t open = text.find('<', pos);
    if (open == std::string_view::npos) break;
    const size_t close = text.find('>', open + 1);
    if (close == std::string_view::npos) return Error("missing enclosing >");
    pos = close + 1;
    const auto words = fields(text.substr(open + 1, close - open - 1));
    // Tag errors are collected and parsing goes on, so one call reports them together; only an
    // unclosed tag returns at once.
    if (words.empty()) {
      errors.emplace_back("empty tag");
      continue;
    }
    const std::string_view name = words[0];
    // Words after the second are ignored.
    const std::string_view arg = words.size() > 1 ? words[1] : std::string_view{};
    const ObfBuilder* build = FindObfBuilder(name);
    if (!build) {
      errors.push_back(fmt::format("unknown tag <{}>", name));
      continue;
    }
    auto obf = (*build)(arg);
    if (!obf) {
      errors.push_back(Error::Wrap(fmt::format("failed to build <{}>", name), obf.error()).Text());
      continue;
    }
    chain.obfs_.push_back(std::move(*obf));
  }
  if (!errors.empty()) {
    std::string joined;
    for (size_t i = 0; i < errors.size(); ++i) {
      if (i) joined += '\n';
      joined += errors[i];
    }
    return Error(std::move(joined));
  }
  // A datagram that cannot go out as one UDP datagram (Salamander included)
  // would fail every initiation batch it belongs to.
  if (chain.ObfuscatedLen(0) > kMaxUDPPayload - kSalamanderMaxOverhead) return Error("template too long");
  // The chain keeps its own copy, and the elements hold no view into `text`, so the caller may
  // release it afterwards.
  chain.spec_ = std::string(text);
  return chain;
}

}  // namespace tavrio::device::obfs
