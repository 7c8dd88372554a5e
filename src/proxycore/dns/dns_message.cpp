/*
 * Reads and writes DNS messages as raw bytes, with c-ares doing the name expansion and the record
 * parsing. ParseQuery checks a query and records where its question ends; BuildAnswer relies on
 * that offset to copy the header and question before it appends records. The other functions serve
 * the upstream side: they write a query, check the head of a response and collect its addresses.
 * Nothing is kept between calls.
 */
#include "proxycore/dns/dns_message.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cctype>

namespace tavrio::proxycore::dns {

namespace {

// DNS numbers are big-endian: the bytes 0x01 0x00 read as 256. The caller must have checked that
// two bytes are there.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

// The name at `offset` (compression followed) and where it ends there.
std::optional<std::pair<std::string, size_t>> ReadName(std::span<const uint8_t> msg, size_t offset) {
  char* name = nullptr;
  long len = 0;
  if (offset >= msg.size()) return std::nullopt;
  if (ares_expand_name(msg.data() + offset, msg.data(), static_cast<int>(msg.size()), &name, &len) !=
      ARES_SUCCESS) {
    return std::nullopt;
  }
  std::string s(name);
  // c-ares allocated the text, so it is copied and then released with the library's own function.
  ares_free_string(name);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!s.empty() && s.back() == '.') s.pop_back();
  // `len` is the space the name takes at `offset`, not the length of the expanded text, so the sum
  // is where the next field starts.
  return std::make_pair(s, offset + static_cast<size_t>(len));
}

// Whether the name at `offset` is written out in plain labels, without a
// compression pointer.
bool PlainName(std::span<const uint8_t> msg, size_t offset) {
  while (offset < msg.size()) {
    const uint8_t len = msg[offset];
    if (len == 0) return true;
    // A plain label has both top bits clear, which also limits its length to 63.
    if (len & 0xc0) return false;
    offset += 1 + size_t{len};
  }
  return false;
}

}  // namespace

std::optional<Question> ParseQuery(std::span<const uint8_t> msg) {
  // The fixed header is 12 bytes; the reads at fixed offsets below depend on this.
  if (msg.size() < 12) return std::nullopt;
  const uint8_t* p = msg.data();
  if (p[2] & 0x80) return std::nullopt;              // a response
  if ((p[2] >> 3 & 0x0f) != 0) return std::nullopt;  // not a standard query
  if (Get16(p + 4) < 1) return std::nullopt;
  // The question follows the header, so a compression pointer in its name
  // could only point into the header or ahead of itself. Such a query is
  // refused: an answer repeats the question, where the pointer would read
  // the answer's own, different header.
  if (!PlainName(msg, 12)) return std::nullopt;
  auto name = ReadName(msg, 12);
  // The type and the class after the name need four more bytes.
  if (!name || name->second + 4 > msg.size()) return std::nullopt;
  Question q;
  q.id = Get16(p);
  q.name = name->first;
  q.type = Get16(p + name->second);
  q.qclass = Get16(p + name->second + 2);
  q.end = name->second + 4;
  return q;
}

std::vector<uint8_t> BuildAnswer(std::span<const uint8_t> query, const Question& q,
                                 const std::vector<std::vector<uint8_t>>& addresses, uint32_t ttl,
                                 uint8_t rcode) {
  // `q` must come from this same `query`, because q.end is used without a check. Anything after
  // the question is dropped, such as additional records the client sent.
  std::vector<uint8_t> out(query.begin(), query.begin() + static_cast<ptrdiff_t>(q.end));
  out[2] = static_cast<uint8_t>(0x80 | (query[2] & 0x01));  // QR, RD as asked
  out[3] = static_cast<uint8_t>(0x80 | (rcode & 0x0f));     // RA
  out[4] = 0;
  out[5] = 1;  // the one question answered
  // With an error code the addresses are left out. No addresses without an error is a valid answer
  // too: the name exists but has no record of this type.
  const auto count = rcode == kRcodeNoError ? addresses.size() : 0;
  out[6] = static_cast<uint8_t>(count >> 8);
  out[7] = static_cast<uint8_t>(count);
  // The authority and additional counts copied from the query must be cleared, since those records
  // were not copied.
  std::fill(out.begin() + 8, out.begin() + 12, 0);
  for (size_t i = 0; i < count; ++i) {
    const auto& a = addresses[i];
    // A compression pointer: the two top bits mark it, and the rest is offset 12, where the copied
    // question's name begins.
    Put16(out, 0xc00c);  // the question's name
    Put16(out, a.size() == 4 ? kTypeA : kTypeAAAA);
    Put16(out, kClassIN);
    Put32(out, ttl);
    Put16(out, static_cast<uint16_t>(a.size()));
    out.insert(out.end(), a.begin(), a.end());
  }
  return out;
}

// The message is offered to both parsers, and each adds the addresses of its own type. n4 and n6
// go in as the room in the arrays and come back as the number filled, so at most 32 of each type
// are returned.
std::vector<std::vector<uint8_t>> ResponseAddresses(std::span<const uint8_t> msg) {
  std::vector<std::vector<uint8_t>> out;
  ares_addrttl v4[32];
  int n4 = 32;
  hostent* host = nullptr;
  if (ares_parse_a_reply(msg.data(), static_cast<int>(msg.size()), &host, v4, &n4) == ARES_SUCCESS) {
    for (int i = 0; i < n4; ++i) {
      const auto* b = reinterpret_cast<const uint8_t*>(&v4[i].ipaddr);
      out.emplace_back(b, b + 4);
    }
  }
  if (host) ares_free_hostent(host);
  // Cleared so that a failing second parse cannot leave the old pointer to be freed twice.
  host = nullptr;
  ares_addr6ttl v6[32];
  int n6 = 32;
  if (ares_parse_aaaa_reply(msg.data(), static_cast<int>(msg.size()), &host, v6, &n6) == ARES_SUCCESS) {
    for (int i = 0; i < n6; ++i) {
      const auto* b = reinterpret_cast<const uint8_t*>(&v6[i].ip6addr);
      out.emplace_back(b, b + 16);
    }
  }
  if (host) ares_free_hostent(host);
  return out;
}

std::vector<uint8_t> BuildQuery(uint16_t id, const std::string& name, uint16_t type) {
  std::vector<uint8_t> out;
  Put16(out, id);
  Put16(out, 0x0100);  // RD
  Put16(out, 1);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t len = std::min<size_t>(dot - start, 63);
    // An empty label would write a zero byte and end the name early, so the one after a trailing
    // dot is skipped.
    if (len > 0) {
      out.push_back(static_cast<uint8_t>(len));
      out.insert(out.end(), name.begin() + static_cast<ptrdiff_t>(start),
                 name.begin() + static_cast<ptrdiff_t>(start + len));
    }
    // After the last label this passes name.size() and ends the loop.
    start = dot + 1;
  }
  out.push_back(0);
  Put16(out, type);
  Put16(out, kClassIN);
  return out;
}

std::optional<ResponseHead> ParseResponseHead(std::span<const uint8_t> msg) {
  if (msg.size() < 12 || !(msg[2] & 0x80)) return std::nullopt;
  // The response code is the low four bits of the fourth header byte.
  return ResponseHead{Get16(msg.data()), static_cast<uint8_t>(msg[3] & 0x0f)};
}

}  // namespace tavrio::proxycore::dns
