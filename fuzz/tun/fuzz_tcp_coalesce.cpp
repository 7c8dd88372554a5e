// Joining TCP segments (packets that come from the remote peer) and cutting
// the result again. The input describes a batch: mostly well-formed
// segments of a few flows with chosen lengths, sequence numbers, flags,
// options and damage, plus raw byte strings. Whatever the batch, every
// packet must be planned exactly once, in order, and every super-packet must
// cut back into exactly the packets it was made of.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "tun/offload/checksum.h"
#include "tun/offload/coalescer.h"
#include "tun/offload/segmenter.h"

using namespace tavrio::tun::offload;
using Bytes = std::vector<uint8_t>;

namespace {

struct Flow {
  uint32_t seq = 1000;
  uint16_t id = 1;
};

void fixChecksums(Bytes& p, bool v6, size_t ih) {
  if (!v6) {
    Store16(p.data() + 10, 0);
    Store16(p.data() + 10, Finish(Sum({p.data(), 20})));
  }
  const size_t l4 = p.size() - ih;
  const uint32_t ph = PacketPseudoHeaderSum(p.data(), v6, kProtoTCP, l4);
  Store16(p.data() + ih + 16, 0);
  Store16(p.data() + ih + 16, Finish(Sum({p.data() + ih, l4}, ph)));
}

// One record of 8 bytes: a segment (or raw bytes when the top bit of the
// first byte is set).
Bytes segment(const uint8_t* r, const uint8_t*& extra, const uint8_t* end, Flow flows[4]) {
  if (r[0] & 0x80) {
    const size_t n = std::min<size_t>(r[2], static_cast<size_t>(end - extra));
    Bytes raw(extra, extra + n);
    extra += n;
    return raw;
  }
  const unsigned f = r[0] & 3;
  const bool v6 = f & 2;
  Flow& flow = flows[f];
  const size_t payload = (size_t{r[2]} << 8 | r[3]) % 1500;
  const size_t opts = (r[6] % 3) ? 12 : 0;
  const size_t ih = v6 ? 40 : 20;
  const size_t th = 20 + opts;
  Bytes p(ih + th + payload, 0);
  for (size_t i = 0; i < payload; ++i) p[ih + th + i] = static_cast<uint8_t>(i * 31 + r[7]);
  if (v6) {
    p[0] = 0x60;
    Store16(p.data() + 4, static_cast<uint16_t>(th + payload));
    p[6] = kProtoTCP;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = static_cast<uint8_t>(f);
    p[24] = 0xfd;
    p[39] = 9;
  } else {
    p[0] = 0x45;
    Store16(p.data() + 2, static_cast<uint16_t>(p.size()));
    const uint16_t id = r[5] < 200 ? flow.id : static_cast<uint16_t>(r[5] * 257);
    Store16(p.data() + 4, id);
    flow.id = static_cast<uint16_t>(id + 1);
    p[6] = (r[5] & 1) ? 0x40 : 0;
    p[8] = 64;
    p[9] = kProtoTCP;
    p[12] = 10;
    p[15] = static_cast<uint8_t>(f);
    p[16] = 10;
    p[19] = 9;
  }
  uint8_t* t = p.data() + ih;
  Store16(t, 40000);
  Store16(t + 2, 5201);
  const uint32_t seq = r[4] < 200 ? flow.seq : flow.seq + r[4];
  Store32(t + 4, seq);
  flow.seq = seq + static_cast<uint32_t>(payload);
  Store32(t + 8, (r[7] & 0x10) ? 78 : 77);
  t[12] = static_cast<uint8_t>((th / 4) << 4);
  uint8_t flags = kTCPFlagACK;
  if (r[1] & 1) flags |= kTCPFlagPSH;
  if (r[1] & 2) flags |= kTCPFlagFIN;
  if (r[1] & 4) flags |= kTCPFlagSYN;
  if (r[1] & 8) flags &= static_cast<uint8_t>(~kTCPFlagACK);
  if (r[1] & 16) flags |= kTCPFlagECE;
  t[13] = flags;
  Store16(t + 14, (r[7] & 0x20) ? 1 : 512);
  if (opts) {
    const uint8_t ts[12] = {1, 1, 8, 10, 0, 0, 0, static_cast<uint8_t>(r[6] % 3), 0, 0, 0, 1};
    std::memcpy(t + 20, ts, sizeof ts);
  }
  fixChecksums(p, v6, ih);
  if (r[7] == 0xff && payload > 0) p.back() ^= 1;  // bad TCP checksum
  if (r[7] == 0xfe && !v6) p[10] ^= 1;             // bad IPv4 header checksum
  return p;
}

// Equal apart from what may legitimately differ: the IPv4 identification
// (and so the header checksum) of atomic (DF) datagrams.
bool sameSegment(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return false;
  if (a.size() >= 20 && (a[0] >> 4) == 4 && (a[6] & 0x40)) {
    Bytes x = a, y = b;
    for (size_t i : {4, 5, 10, 11}) x[i] = y[i] = 0;
    return x == y;
  }
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Flow flows[4];
  std::vector<Bytes> packets;
  const uint8_t* end = data + size;
  const size_t records = std::min<size_t>(size / 8, 128);
  const uint8_t* extra = data + records * 8;
  for (size_t i = 0; i < records; ++i) packets.push_back(segment(data + i * 8, extra, end, flows));
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());

  Coalescer co;
  const auto groups = co.Plan(spans);
  std::vector<int> seen(packets.size(), 0);
  Bytes out(Coalescer::kMaxBytes);
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& m = groups[g].members;
    if (m.empty()) std::abort();
    for (size_t k = 0; k < m.size(); ++k) {
      if (m[k] >= packets.size() || ++seen[m[k]] != 1) std::abort();
      if (k > 0 && m[k] <= m[k - 1]) std::abort();
    }
    if (m.size() < 2) continue;
    GSOInfo info;
    const size_t len = co.Build(g, spans, out, info);
    if (len > Coalescer::kMaxBytes || info.gsoSize == 0) std::abort();
    Segmenter s;
    if (!s.Reset({out.data(), len}, info)) std::abort();
    for (uint32_t idx : m) {
      Bytes seg(2000);
      seg.resize(s.Next(seg));
      if (!sameSegment(seg, packets[idx])) std::abort();
    }
    if (!s.Done()) std::abort();
  }
  for (int n : seen) {
    if (n != 1) std::abort();
  }
  return 0;
}
