// Template parsing: any text either fails with an error or yields a chain
// whose datagrams have exactly the announced length; the inverse walk never
// reads outside its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "device/obfs/obf_chain.h"

namespace {

class ZeroRandom final : public tavrio::device::obfs::Random {
 public:
  tavrio::Status Fill(std::span<uint8_t> out) override {
    for (auto& b : out) b = 0x5a;
    return tavrio::OK();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::device::obfs;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chain = NewObfChain(text);
  if (!chain.ok()) {
    if (chain.error().Text().empty()) std::abort();
    return 0;
  }
  if (chain->Spec() != text) std::abort();
  ZeroRandom r;
  auto d = chain->Generate(r);
  if (!d.ok() || d->size() != chain->ObfuscatedLen(0)) std::abort();
  // Feed the template's own bytes back through the inverse walk.
  (void)chain->Deobfuscate(std::span<const uint8_t>(data, size));
  (void)chain->Deobfuscate(*d);
  return 0;
}
