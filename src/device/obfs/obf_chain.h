// Special-packet templates (I1..I5): a text of tags parsed once into a chain
// of elements; the chain produces a fresh datagram every time.
//
// Tags: <b HEX> fixed bytes (optional "0x"), <t> Unix time (4 bytes,
// big-endian), <r N> random bytes, <rc N> random letters, <rd N> random
// digits, <d> the data, <ds> the data in unpadded base64, <dz N> the data
// length in N big-endian bytes. Text outside tags is ignored.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/obfs/obf.h"

namespace tavrio::device::obfs {

class ObfChain {
 public:
  // The template text exactly as configured.
  const std::string& Spec() const { return spec_; }
  size_t Elements() const { return obfs_.size(); }

  size_t ObfuscatedLen(size_t dataLen) const;
  // Writes ObfuscatedLen(data.size()) bytes; every element sees all of data.
  [[nodiscard]] Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data,
                                 const ObfEnv& env) const;
  // The data length an input of `inLen` bytes carries (0 when it cannot).
  size_t DeobfuscatedLen(size_t inLen) const;
  // Recovers the data, or fails when some element does not recognise its share.
  [[nodiscard]] Result<std::vector<uint8_t>> Deobfuscate(std::span<const uint8_t> in) const;

  // One special datagram for the current time: the chain run on empty data.
  [[nodiscard]] Result<std::vector<uint8_t>> Generate(Random& r = SystemRandom()) const;

 private:
  friend Result<ObfChain> NewObfChain(std::string_view text);
  std::string spec_;
  std::vector<std::shared_ptr<const Obf>> obfs_;
};

// Parses a template. Errors (several joined by line feeds, in template
// order): "missing enclosing >" (alone), "empty tag", "unknown tag <NAME>",
// "failed to build <NAME>: CAUSE". Lengths of r, rc, rd and dz must be
// 0..65535 ("length must not be negative", "length too large").
[[nodiscard]] Result<ObfChain> NewObfChain(std::string_view text);

}  // namespace tavrio::device::obfs
