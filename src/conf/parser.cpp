/*
 * Reads a wg-quick style text line by line into a Config. Section headers switch a state that
 * decides whether a line goes to the interface reader or to the peer currently open. The first
 * refusal ends the parse, so a Config comes back only when every line was accepted and the closing
 * checks passed. A second entry point repeats the whole parse on other decodings of the text when
 * the first attempt fails.
 */
#include "conf/parser.h"

#include "base/strings.h"
#include "conf/internal/text.h"
#include "conf/internal/values.h"

namespace tavrio::conf {

using internal::Fail;

namespace {

enum class Section { kNone, kInterface, kPeer };

// These keys may have nothing after the equals sign, and interfaceKey then leaves their fields
// alone. For other keys an empty value is refused before a reader sees it.
bool emptyValueAllowed(const std::string& key) {
  return key == "i1" || key == "i2" || key == "i3" || key == "i4" || key == "i5" || key == "j1" ||
         key == "j2" || key == "j3" || key == "itime";
}

// Assigns `r` to `field`, or returns its error from the enclosing function.
#define TAVRIO_CONF_SET(field, expr) \
  do {                               \
    auto r_ = (expr);                \
    if (!r_) return r_.error();      \
    (field) = std::move(*r_);        \
  } while (0)

// Appends instead of replacing, so repeated Address or AllowedIPs lines add up. Items before a bad
// one stay in `out`, but the error ends the parse and the partial Config is dropped.
Status appendCidrs(std::vector<IPCidr>& out, std::string_view value) {
  auto items = internal::SplitList(value);
  if (!items) return items.error();
  for (auto item : *items) {
    auto c = internal::ParseIPCidr(item);
    if (!c) return c.error();
    out.push_back(std::move(*c));
  }
  return OK();
}

// Expects a lower-cased key and a trimmed value. When a key is repeated, single fields take the
// later value while the address and DNS lists grow.
Status interfaceKey(Interface& in, bool& sawPrivateKey, const std::string& key, std::string_view value) {
  using namespace internal;
  if (key == "privatekey") {
    TAVRIO_CONF_SET(in.PrivateKey, ParseKey(value));
    // Reached only once the key has parsed; the closing check in FromWgQuick relies on this flag.
    sawPrivateKey = true;
  } else if (key == "listenport") {
    TAVRIO_CONF_SET(in.ListenPort, ParsePort(value));
  } else if (key == "mtu") {
    TAVRIO_CONF_SET(in.MTU, ParseMTU(value));
  } else if (key == "address") {
    return appendCidrs(in.Addresses, value);
  } else if (key == "dns") {
    auto items = SplitList(value);
    if (!items) return items.error();
    for (auto item : *items) {
      if (auto ip = ParseIP(item)) {
        in.DNS.push_back(std::move(*ip));
      } else {
        in.DNSSearch.emplace_back(item);
      }
    }
  } else if (key == "preup") {
    in.PreUp = std::string(value);
  } else if (key == "postup") {
    in.PostUp = std::string(value);
  } else if (key == "predown") {
    in.PreDown = std::string(value);
  } else if (key == "postdown") {
    in.PostDown = std::string(value);
  } else if (key == "table") {
    TAVRIO_CONF_SET(in.TableOff, ParseTableOff(value));
  } else if (key == "jc") {
    TAVRIO_CONF_SET(in.JunkPacketCount, ParseUint16Named(value, "junkPacketCount"));
  } else if (key == "jmin") {
    TAVRIO_CONF_SET(in.JunkPacketMinSize, ParseUint16Named(value, "junkPacketMinSize"));
  } else if (key == "jmax") {
    TAVRIO_CONF_SET(in.JunkPacketMaxSize, ParseUint16Named(value, "junkPacketMaxSize"));
  } else if (key == "s1") {
    TAVRIO_CONF_SET(in.InitPacketJunkSize, ParseUint16Named(value, "initPacketJunkSize"));
  } else if (key == "s2") {
    TAVRIO_CONF_SET(in.ResponsePacketJunkSize, ParseUint16Named(value, "responsePacketJunkSize"));
  } else if (key == "s3") {
    TAVRIO_CONF_SET(in.CookieReplyPacketJunkSize, ParseUint16Named(value, "cookieReplyPacketJunkSize"));
  } else if (key == "s4") {
    TAVRIO_CONF_SET(in.TransportPacketJunkSize, ParseUint16Named(value, "transportPacketJunkSize"));
  } else if (key == "h1") {
    TAVRIO_CONF_SET(in.InitPacketMagicHeader, ParseMagicHeader(value, "initPacketMagicHeader"));
  } else if (key == "h2") {
    TAVRIO_CONF_SET(in.ResponsePacketMagicHeader, ParseMagicHeader(value, "responsePacketMagicHeader"));
  } else if (key == "h3") {
    TAVRIO_CONF_SET(in.UnderloadPacketMagicHeader, ParseMagicHeader(value, "underloadPacketMagicHeader"));
  } else if (key == "h4") {
    TAVRIO_CONF_SET(in.TransportPacketMagicHeader, ParseMagicHeader(value, "transportPacketMagicHeader"));
  } else if (key == "i1" || key == "i2" || key == "i3" || key == "i4" || key == "i5") {
    // An empty value adds no entry and does not remove one set by an earlier line.
    if (!value.empty()) in.IPackets[key] = std::string(value);
  } else if (key == "j1" || key == "j2" || key == "j3") {
    if (!value.empty()) in.JPackets[key] = std::string(value);
  } else if (key == "itime") {
    if (value.empty()) return OK();
    auto n = ParseUint32Named(value, "itime");
    if (!n) return Error::Wrap("itime parse uint32", n.error());
    in.ITime = *n;
  } else if (key == "obfspsk") {
    TAVRIO_CONF_SET(in.ObfsPsk, ParseKey(value));
  } else {
    return Fail("Invalid key for [Interface] section", key);
  }
  return OK();
}

// Fills the peer that FromWgQuick holds open. A missing public key is not noticed here but after
// the last line.
Status peerKey(Peer& p, const std::string& key, std::string_view value) {
  using namespace internal;
  if (key == "publickey") {
    TAVRIO_CONF_SET(p.PublicKey, ParseKey(value));
  } else if (key == "presharedkey") {
    TAVRIO_CONF_SET(p.PresharedKey, ParseKey(value));
  } else if (key == "allowedips") {
    return appendCidrs(p.AllowedIPs, value);
  } else if (key == "endpoint") {
    TAVRIO_CONF_SET(p.Endpoint, ParseEndpoint(value));
  } else if (key == "persistentkeepalive") {
    TAVRIO_CONF_SET(p.PersistentKeepalive, ParsePersistentKeepalive(value));
  } else {
    return Fail("Invalid key for [Peer] section", key);
  }
  return OK();
}

#undef TAVRIO_CONF_SET

}  // namespace

Result<Config> FromWgQuick(std::string_view text, std::string_view name) {
  if (!TunnelNameIsValid(name)) return Fail("Tunnel name is not valid", name);
  Config cfg;
  cfg.Name = std::string(name);
  Section section = Section::kNone;
  Peer peer;
  bool inPeer = false;  // a peer is open and not yet appended
  bool sawPrivateKey = false;
  // Runs at each section header and after the last line, so every [Peer] header yields one entry.
  // The reset is needed because a moved-from Peer has unspecified contents that could leak into
  // the next one.
  auto closePeer = [&] {
    if (inPeer) cfg.Peers.push_back(std::move(peer));
    peer = Peer{};
    inPeer = false;
  };

  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    // Setting pos to size + 1 ends the loop after a last line without a newline. For "a\nb", pos
    // goes 0, 2, 4 and the loop stops, as the size is 3.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    // A "#" starts a comment anywhere in the line, even inside a value; without one, npos keeps
    // the whole line.
    std::string_view line = raw.substr(0, raw.find('#'));
    line = strings::TrimSpace(line);
    if (line.empty()) continue;
    std::string lower = internal::ToLowerASCII(line);
    if (lower == "[interface]") {
      // An interface header also ends an open peer. A second [Interface] section goes on filling
      // the same Interface.
      closePeer();
      section = Section::kInterface;
      continue;
    }
    if (lower == "[peer]") {
      closePeer();
      inPeer = true;
      section = Section::kPeer;
      continue;
    }
    if (section == Section::kNone) return Fail("Line must occur in a section", line);
    // The first equals sign splits the line, so the "=" padding of a base64 key stays in the
    // value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("Config key is missing an equals separator", line);
    std::string key = internal::ToLowerASCII(strings::TrimSpace(line.substr(0, eq)));
    std::string_view value = strings::TrimSpace(line.substr(eq + 1));
    if (value.empty() && !emptyValueAllowed(key)) return Fail("Key must have a value", line);

    // Lines outside a section were refused above, so whatever is not an interface line belongs to
    // an open peer.
    Status st = section == Section::kInterface ? interfaceKey(cfg.Interface, sawPrivateKey, key, value)
                                               : peerKey(peer, key, value);
    if (!st) return st.error();
  }
  closePeer();

  // Required keys can be judged only now, since lines within a section may come in any order.
  if (!sawPrivateKey) return Fail("An interface must have a private key", "[none specified]");
  for (const auto& p : cfg.Peers) {
    if (p.PublicKey.IsZero()) return Fail("All peers must have public keys", "[none specified]");
  }
  return cfg;
}

Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, std::string_view name) {
  auto first = FromWgQuick(text, name);
  if (first) return first;
  // The order decides which decoding wins if several would parse: repaired UTF-8, then UTF-16
  // following its byte order mark (big-endian without one), then each byte order with a mark kept
  // as a character.
  const std::string decodings[] = {
      internal::DecodeUTF8Lossy(text),
      internal::DecodeUTF16(text, /*bigEndian=*/true, /*honourBOM=*/true),
      internal::DecodeUTF16(text, /*bigEndian=*/true, /*honourBOM=*/false),
      internal::DecodeUTF16(text, /*bigEndian=*/false, /*honourBOM=*/false),
  };
  for (const auto& d : decodings) {
    auto c = FromWgQuick(d, name);
    if (c) return c;
  }
  // When nothing parses, the error for the text as given is returned, since those from the
  // decodings would quote converted text.
  return first;
}

}  // namespace tavrio::conf
