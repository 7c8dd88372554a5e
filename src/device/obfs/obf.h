// One element of a special-packet template (a tag such as <b 0x01> or <r 4>).
//
// Elements write their bytes given an optional data payload (always empty
// for the I1..I5 special datagrams) and can recognise bytes they may have
// written. Implementations live in obf_elements.cpp; chains are built by
// NewObfChain (obf_chain.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/obfs/random.h"

namespace tavrio::device::obfs {

// What an element may need while writing: randomness and the wall clock.
struct ObfEnv {
  Random* random = &SystemRandom();
  int64_t unixSeconds = 0;  // current Unix time, for <t>
};

class Obf {
 public:
  virtual ~Obf() = default;
  // Writes exactly ObfuscatedLen(data.size()) bytes to out.
  [[nodiscard]] virtual Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data,
                                         const ObfEnv& env) const = 0;
  // True when `in` could have come from this element; appends the data
  // bytes it carries to `data`.
  virtual bool Deobfuscate(std::vector<uint8_t>& data, std::span<const uint8_t> in) const = 0;
  virtual size_t ObfuscatedLen(size_t dataLen) const = 0;
  // Data bytes yielded back from an input share of `inLen` bytes.
  virtual size_t DeobfuscatedLen(size_t inLen) const = 0;
  // True for the elements whose length depends on the data (d, ds).
  virtual bool DataSized() const { return false; }
};

}  // namespace tavrio::device::obfs
