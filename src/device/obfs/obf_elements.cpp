// The element kinds of special-packet templates and their builders.
#include <cstring>
#include <map>
#include <string>

#include <sodium.h>

#include "base/strconv.h"
#include "device/obfs/obf_builders.h"

namespace tavrio::device::obfs {
namespace {

// Both alphabets are views of string literals, which live as long as the program, so RandObf can
// store a view without owning it.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kDigits = "0123456789";

// Fixed bytes: neither direction uses the data, and only an identical copy is recognised.
class BytesObf final : public Obf {
 public:
  explicit BytesObf(std::vector<uint8_t> data) : data_(std::move(data)) {}
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, const ObfEnv&) const override {
    std::memcpy(out.data(), data_.data(), data_.size());
    return OK();
  }
  bool Deobfuscate(std::vector<uint8_t>&, std::span<const uint8_t> in) const override {
    // The size test must come first, since std::equal takes its length from `in` alone and would
    // read past data_ if `in` were longer.
    return in.size() == data_.size() && std::equal(in.begin(), in.end(), data_.begin());
  }
  size_t ObfuscatedLen(size_t) const override { return data_.size(); }
  size_t DeobfuscatedLen(size_t) const override { return 0; }

 private:
  std::vector<uint8_t> data_;
};

class TimestampObf final : public Obf {
 public:
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, const ObfEnv& env) const override {
    // Only the low 32 bits of the time are kept. The shifts 24, 16, 8, 0 put the high byte first:
    // 0x01020304 is written as 01 02 03 04.
    const auto t = static_cast<uint32_t>(env.unixSeconds);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(t >> (24 - 8 * i));
    return OK();
  }
  // Any bytes pass, as the value is not compared with the clock; the chain has already fixed the
  // share at four bytes.
  bool Deobfuscate(std::vector<uint8_t>&, std::span<const uint8_t>) const override { return true; }
  size_t ObfuscatedLen(size_t) const override { return 4; }
  size_t DeobfuscatedLen(size_t) const override { return 0; }
};

// Random bytes, optionally mapped onto an alphabet (byte mod its size).
class RandObf final : public Obf {
 public:
  RandObf(size_t length, std::string_view alphabet) : length_(length), alphabet_(alphabet) {}
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t>, const ObfEnv& env) const override {
    auto area = out.first(length_);
    if (auto st = env.random->Fill(area); !st) return st;
    if (!alphabet_.empty()) {
      // With the digits, a random byte of 137 gives 137 % 10 = 7 and so the character '7'.
      for (auto& b : area) b = static_cast<uint8_t>(alphabet_[b % alphabet_.size()]);
    }
    return OK();
  }
  bool Deobfuscate(std::vector<uint8_t>&, std::span<const uint8_t> in) const override {
    // Without an alphabet any byte could have been drawn, so there is nothing to check.
    if (alphabet_.empty()) return true;
    for (uint8_t b : in) {
      if (alphabet_.find(static_cast<char>(b)) == std::string_view::npos) return false;
    }
    return true;
  }
  size_t ObfuscatedLen(size_t) const override { return length_; }
  size_t DeobfuscatedLen(size_t) const override { return 0; }

 private:
  size_t length_;
  std::string_view alphabet_;
};

class DataObf final : public Obf {
 public:
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data, const ObfEnv&) const override {
    // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
    if (!data.empty()) std::memcpy(out.data(), data.data(), data.size());
    return OK();
  }
  bool Deobfuscate(std::vector<uint8_t>& data, std::span<const uint8_t> in) const override {
    data.assign(in.begin(), in.end());
    return true;
  }
  size_t ObfuscatedLen(size_t n) const override { return n; }
  size_t DeobfuscatedLen(size_t n) const override { return n; }
  bool DataSized() const override { return true; }
};

// The data in standard base64 without padding.
class DataStringObf final : public Obf {
 public:
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data, const ObfEnv&) const override {
    if (data.empty()) return OK();
    // libsodium's length includes a closing NUL that `out` has no room for, so the text is encoded
    // here and copied without it. One data byte needs 3 here, but only 2 characters go out.
    std::string tmp(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING), '\0');
    sodium_bin2base64(tmp.data(), tmp.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL_NO_PADDING);
    std::memcpy(out.data(), tmp.data(), ObfuscatedLen(data.size()));
    return OK();
  }
  bool Deobfuscate(std::vector<uint8_t>& data, std::span<const uint8_t> in) const override {
    // Nothing encodes nothing; the decoder must not be handed an empty
    // (null) output buffer.
    if (in.empty()) {
      data.clear();
      return true;
    }
    // Decoded data is shorter than its base64 text, so the input size is enough room; `len` trims
    // it afterwards.
    std::vector<uint8_t> out(in.size());
    size_t len = 0;
    // With no ignore list and no end pointer, a character outside the alphabet, whitespace
    // included, makes decoding fail. `data` is replaced only after success.
    if (sodium_base642bin(out.data(), out.size(), reinterpret_cast<const char*>(in.data()), in.size(), nullptr,
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
      return false;
    }
    out.resize(len);
    data = std::move(out);
    return true;
  }
  // Rounds 8n bits up to whole 6-bit characters: 3 bytes give 29 / 6 = 4, and 4 bytes give 37 / 6
  // = 6. It must agree with the encoder's unpadded length, because the copy above relies on it.
  size_t ObfuscatedLen(size_t n) const override { return (8 * n + 5) / 6; }
  // Rounds down, dropping the spare bits of the last character: 6 characters give 36 / 8 = 4
  // bytes.
  size_t DeobfuscatedLen(size_t n) const override { return n * 6 / 8; }
  bool DataSized() const override { return true; }
};

// The data length, big-endian, in a fixed number of bytes.
class DataSizeObf final : public Obf {
 public:
  explicit DataSizeObf(size_t length) : length_(length) {}
  Status Obfuscate(std::span<uint8_t> out, std::span<const uint8_t> data, const ObfEnv&) const override {
    uint64_t v = data.size();
    // Fills from the last byte to the first. A size of 300 (0x012C) in 3 bytes becomes 00 01 2C;
    // in 1 byte only 2C remains. Fields wider than 8 bytes get leading zeros, since `v` has run
    // out by then.
    for (size_t i = length_; i-- > 0;) {
      out[i] = static_cast<uint8_t>(v);
      v >>= 8;
    }
    return OK();
  }
  // The stored number is not compared with the recovered data, so any share is accepted.
  bool Deobfuscate(std::vector<uint8_t>&, std::span<const uint8_t>) const override { return true; }
  size_t ObfuscatedLen(size_t) const override { return length_; }
  size_t DeobfuscatedLen(size_t) const override { return 0; }

 private:
  size_t length_;
};

// Printable ASCII is quoted after its code, so 'g' yields "U+0067 'g'"; other bytes appear as a
// code only, which keeps control characters out of the message. The unsigned parameter keeps bytes
// above 0x7f from turning negative.
std::string hexByteError(unsigned char c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, static_cast<char>(c));
  return fmt::format("encoding/hex: invalid byte: U+{:04X}", c);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::shared_ptr<const Obf>> buildBytes(std::string_view arg) {
  // Only a lower-case "0x" is dropped. "0X01" keeps its prefix and fails on 'X'. substr clamps to
  // the text, so short or empty arguments are fine here.
  if (arg.substr(0, 2) == "0x") arg.remove_prefix(2);
  if (arg.empty()) return Error("empty argument");
  if (arg.size() % 2 != 0) return Error("odd amount of symbols");
  std::vector<uint8_t> data(arg.size() / 2);
  for (size_t i = 0; i < data.size(); ++i) {
    const int hi = hexValue(arg[2 * i]);
    const int lo = hexValue(arg[2 * i + 1]);
    // The high digit is tested before the low one, so the error names the first bad character of
    // the text.
    if (hi < 0) return Error(hexByteError(static_cast<unsigned char>(arg[2 * i])));
    if (lo < 0) return Error(hexByteError(static_cast<unsigned char>(arg[2 * i + 1])));
    // The shift binds tighter than the OR: "4f" gives 4 << 4 | 15 = 0x4f.
    data[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return std::shared_ptr<const Obf>(std::make_shared<BytesObf>(std::move(data)));
}

// Zero is accepted and makes an element that writes nothing. The two range checks must come before
// the cast, which would turn a negative number into a huge length.
Result<size_t> parseLength(std::string_view arg) {
  auto n = strconv::Atoi(arg);
  if (!n) return n.error();
  if (*n < 0) return Error("length must not be negative");
  if (*n > kMaxObfLength) return Error("length too large");
  return static_cast<size_t>(*n);
}

// Puts the same length check in front of each sized element; `make` runs only once the argument
// has passed.
ObfBuilder lengthBuilder(std::function<std::shared_ptr<const Obf>(size_t)> make) {
  return [make = std::move(make)](std::string_view arg) -> Result<std::shared_ptr<const Obf>> {
    auto n = parseLength(arg);
    if (!n) return n.error();
    return make(*n);
  };
}

// Built once, on first use, and not freed, so pointers into it stay valid even while other statics
// are destroyed at exit. std::less<> lets the map be searched with a string_view without making a
// std::string.
const std::map<std::string, ObfBuilder, std::less<>>& builders() {
  static const auto* table = new std::map<std::string, ObfBuilder, std::less<>>{
      {"b", buildBytes},
      {"t", [](std::string_view) -> Result<std::shared_ptr<const Obf>> { return std::shared_ptr<const Obf>(std::make_shared<TimestampObf>()); }},
      {"r", lengthBuilder([](size_t n) { return std::make_shared<RandObf>(n, std::string_view{}); })},
      {"rc", lengthBuilder([](size_t n) { return std::make_shared<RandObf>(n, kLetters); })},
      {"rd", lengthBuilder([](size_t n) { return std::make_shared<RandObf>(n, kDigits); })},
      {"d", [](std::string_view) -> Result<std::shared_ptr<const Obf>> { return std::shared_ptr<const Obf>(std::make_shared<DataObf>()); }},
      {"ds", [](std::string_view) -> Result<std::shared_ptr<const Obf>> { return std::shared_ptr<const Obf>(std::make_shared<DataStringObf>()); }},
      {"dz", lengthBuilder([](size_t n) { return std::make_shared<DataSizeObf>(n); })},
  };
  return *table;
}

}  // namespace

// The result points into the shared table, so callers must not delete it. Tag names are matched
// exactly, including case.
const ObfBuilder* FindObfBuilder(std::string_view tag) {
  const auto& t = builders();
  auto it = t.find(tag);
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace tavrio::device::obfs
