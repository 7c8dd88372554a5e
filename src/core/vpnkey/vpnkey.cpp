#include "core/vpnkey/vpnkey.h"

#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include "base/strings.h"
#include "core/models/json_io.h"

namespace tavrio::vpnkey {
namespace {

bool isAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A zlib header (RFC 1950) we can inflate: deflate method, a window no larger
// than 32 KiB, a valid check and no preset dictionary.
bool validZlibHeader(std::string_view s) {
  if (s.size() < 2) return false;
  auto cmf = static_cast<unsigned char>(s[0]);
  auto flg = static_cast<unsigned char>(s[1]);
  // The low four bits name the method and the high four the window size: 0x78 means deflate with
  // 32 KiB.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7) return false;
  // The two bytes read as one big-endian number must divide by 31: 0x789C is 30876, or 31 times
  // 996.
  if (((cmf << 8) | flg) % 31 != 0) return false;
  return (flg & 0x20) == 0;
}

Result<std::string> inflateAll(std::string_view in) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return Error("zlib: cannot initialise");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[16384];
  int rc = Z_OK;
  // A small key never needs more; the cap keeps a hostile stream from
  // inflating without bound.
  constexpr size_t kMaxOut = 16 << 20;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this call produced.
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // With no input left and no progress possible, the stream was cut short before its end marker.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return Error("unexpected EOF");
    }
    if (rc != Z_OK) {
      // zlib may leave msg null, so a general text stands in.
      std::string msg = zs.msg ? zs.msg : "corrupt input";
      size_t at = zs.total_in;
      inflateEnd(&zs);
      if (msg == "incorrect data check") return Error("zlib: invalid checksum");
      return Error(fmt::format("flate: corrupt input before offset {}: {}", at, msg));
    }
    // Checked after each buffer, so the output passes the cap by at most 16 KiB before it is
    // refused.
    if (out.size() > kMaxOut) {
      inflateEnd(&zs);
      return Error("flate: decompressed key too large");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Result<std::string> decodeBase64URL(std::string_view text) {
  // Position-accurate errors: report the first byte outside the alphabet
  // (counting skipped line breaks, as the input was given).
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') continue;
    // The index counts skipped line breaks too: in "ab", a line feed, then "*", the fault is at
    // byte 3. Padding with "=" is refused here as well.
    if (!isAlphabet(c)) return Error(fmt::format("illegal base64 data at input byte {}", i));
    clean += c;
  }
  // Four characters carry three bytes; a single one left over holds only 6 bits, too few for a
  // byte.
  if (clean.size() % 4 == 1) {
    return Error(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  // Rounded up to leave room for a partial group: 6 characters reserve 6 bytes and decode to 4,
  // and outLen then trims the rest.
  std::string out(clean.size() / 4 * 3 + 3, '\0');
  size_t outLen = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), clean.data(), clean.size(), nullptr,
                        &outLen, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    // Non-zero trailing bits in the last character.
    return Error(fmt::format("illegal base64 data at input byte {}", text.size() - 1));
  }
  out.resize(outLen);
  return out;
}

Result<std::string> decompress(std::string_view bytes) {
  // Too short to hold the four-byte length, so the bytes pass through unchanged.
  if (bytes.size() < 4) return std::string(bytes);
  // The length is big-endian: the bytes 0, 0, 1, 2 give 258.
  uint32_t n = (uint32_t(uint8_t(bytes[0])) << 24) | (uint32_t(uint8_t(bytes[1])) << 16) |
               (uint32_t(uint8_t(bytes[2])) << 8) | uint32_t(uint8_t(bytes[3]));
  std::string_view rest = bytes.substr(4);
  // A zero length marks an uncompressed payload after the frame.
  if (n == 0) return std::string(rest);
  // No zlib header means there was no frame at all, so the first four bytes belong to the payload
  // and are returned with it. Plain JSON takes this path.
  if (!validZlibHeader(rest)) return std::string(bytes);
  // The length in the frame is informational only; the stream decides.
  return inflateAll(rest);
}

Result<DecodedKey> Decode(std::string_view text) {
  std::string_view s = strings::TrimSpace(text);
  // The prefix is optional and matched in lower case only; substr shortens itself for texts under
  // six characters.
  if (s.substr(0, 6) == "vpn://") s.remove_prefix(6);
  if (s.empty()) return Error("empty key");

  auto raw = decodeBase64URL(s);
  if (!raw.ok()) return Error::Wrap("base64 decode", raw.error());
  auto payload = decompress(*raw);
  if (!payload.ok()) return Error::Wrap("decompress", payload.error());

  auto parsed = models::Parse(*payload);
  if (!parsed.ok()) return Error::Wrap("json parse", parsed.error());
  DecodedKey k;
  models::Reader r(*parsed, "vpnkey.DecodedKey");
  r.Str("api_endpoint", k.APIEndpoint);
  r.Str("api_key", k.APIKey);
  r.Int("config_version", k.ConfigVersion);
  r.Str("description", k.Description);
  r.Str("protocol", k.Protocol);
  if (auto st = r.Done(); !st.ok()) return Error::Wrap("json parse", st.error());
  // A key that parses but has an empty api_key is refused, so a successful result has one.
  if (k.APIKey.empty()) return Error("api_key is missing in key");
  return k;
}

}  // namespace tavrio::vpnkey
