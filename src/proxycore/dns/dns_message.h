// The few DNS message operations the engine's resolver needs (RFC 1035):
// reading a query's question, writing an answer to it, reading the
// addresses of a response, writing a query.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrio::proxycore::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;

struct Question {
  uint16_t id = 0;
  std::string name;  // lower case, no trailing dot
  uint16_t type = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // where the question ends in the message
};

// The first question of a standard query; nothing for anything else.
[[nodiscard]] std::optional<Question> ParseQuery(std::span<const uint8_t> msg);

// A response to `query` (its header and question) carrying `addresses` (4
// bytes each for A, 16 for AAAA) with `ttl`, or only `rcode`.
[[nodiscard]] std::vector<uint8_t> BuildAnswer(std::span<const uint8_t> query, const Question& q,
                                               const std::vector<std::vector<uint8_t>>& addresses,
                                               uint32_t ttl, uint8_t rcode = kRcodeNoError);

// The A or AAAA addresses of a response (4 or 16 bytes each); empty when it
// has none or cannot be read.
[[nodiscard]] std::vector<std::vector<uint8_t>> ResponseAddresses(std::span<const uint8_t> msg);

// A recursive query for `name` of `type`.
[[nodiscard]] std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type);

// The response's id and rcode; nothing when it is not a response.
struct ResponseHead {
  uint16_t id = 0;
  uint8_t rcode = 0;
};
[[nodiscard]] std::optional<ResponseHead> ParseResponseHead(std::span<const uint8_t> msg);

}  // namespace tavrio::proxycore::dns
