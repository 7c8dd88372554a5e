// A WebSocket server's frames are outside input: the reader must refuse or
// accept any byte stream the same way however it is split, and never hand
// out more than the limit in one event.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "proxycore/wire/websocket_codec.h"

namespace {

using namespace tavrio::proxycore::wire;

struct Outcome {
  bool failed = false;
  std::vector<std::pair<int, std::vector<uint8_t>>> events;
};

Outcome run(std::span<const uint8_t> stream, size_t piece) {
  Outcome o;
  WebSocketFrameReader r(4096);
  for (size_t off = 0; off < stream.size() && !o.failed; off += piece) {
    r.Feed(stream.subspan(off, std::min(piece, stream.size() - off)));
    while (true) {
      auto ev = r.Next();
      if (!ev.ok()) {
        o.failed = true;
        break;
      }
      if (!*ev) break;
      if ((*ev)->payload.size() > 4096) __builtin_trap();
      o.events.emplace_back(static_cast<int>((*ev)->kind) * 70000 + (*ev)->closeCode,
                            std::move((*ev)->payload));
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 32 + 1;
  std::span<const uint8_t> stream(data + 1, size - 1);
  Outcome whole = run(stream, stream.size() + 1);
  Outcome split = run(stream, piece);
  // A split stream may stop earlier at a refusal, never decide differently.
  if (whole.failed != split.failed || whole.events != split.events) __builtin_trap();
  return 0;
}
