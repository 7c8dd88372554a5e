// DNS queries the engine answers come from any application on the machine.
// Reading must refuse or accept any bytes without crashing, and the answer
// to an accepted query must read back with the addresses put in.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "proxycore/dns/dns_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrio::proxycore::dns;
  const std::vector<uint8_t> msg(data, data + size);
  (void)ResponseAddresses(msg);
  auto q = ParseQuery(msg);
  if (!q) return 0;
  const std::vector<std::vector<uint8_t>> addrs = {{198, 18, 0, 7}, {198, 18, 0, 8}};
  const auto answer = BuildAnswer(msg, *q, addrs, 1);
  auto head = ParseResponseHead(answer);
  if (!head || head->id != q->id || head->rcode != kRcodeNoError) __builtin_trap();
  if (q->type == kTypeA && q->qclass == kClassIN && ResponseAddresses(answer) != addrs) __builtin_trap();
  return 0;
}
