// The VLESS server's bytes are outside input. The response header reader and
// the UDP deframer must give the same result however the bytes are split:
// the first input byte chooses the piece size, the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxycore/wire/vless_codec.h"

namespace {

using namespace tavrio::proxycore::wire;

struct Outcome {
  bool failed = false;
  bool done = false;
  std::vector<uint8_t> payload;  // bytes after the header
  std::vector<std::vector<uint8_t>> datagrams;
  size_t pending = 0;
};

Outcome run(std::span<const uint8_t> stream, size_t piece) {
  Outcome o;
  VLESSResponseParser p;
  VLESSUDPDeframer d;
  for (size_t off = 0; off < stream.size(); off += piece) {
    auto in = stream.subspan(off, std::min(piece, stream.size() - off));
    if (!p.Done()) {
      auto used = p.Feed(in);
      if (!used.ok()) {
        o.failed = true;
        return o;
      }
      if (*used > in.size()) __builtin_trap();
      in = in.subspan(*used);
    }
    if (p.Done()) {
      o.payload.insert(o.payload.end(), in.begin(), in.end());
      d.Feed(in);
      while (auto dg = d.Next()) o.datagrams.push_back(std::move(*dg));
    }
  }
  o.done = p.Done();
  o.pending = d.Pending();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 16 + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  Outcome whole = run(stream, stream.size() + 1);
  Outcome split = run(stream, piece);
  if (whole.failed != split.failed || whole.done != split.done || whole.payload != split.payload ||
      whole.datagrams != split.datagrams || whole.pending != split.pending) {
    __builtin_trap();
  }
  // Every datagram cut out frames back into the bytes it came from.
  size_t total = whole.pending;
  for (const auto& dg : whole.datagrams) total += 2 + dg.size();
  if (whole.done && total != whole.payload.size()) __builtin_trap();
  return 0;
}
