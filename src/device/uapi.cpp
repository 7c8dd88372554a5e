// The configuration interface: set and get operations over the key=value
// text, and the request loop of one configuration connection.
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>

#include "base/gofmt.h"
#include "device/constants.h"
#include "device/device.h"
#include "base/strconv.h"
#include "device/obfs/limits.h"
#include "device/obfs/obf_chain.h"
#include "device/peer.h"
#include "ipc/ipc_error.h"

namespace tavrio::device {
namespace {

// Parses key=value text into changes on a Device and prints the device's state back in the same
// form. A set runs through one Uapi object: Run splits the input into lines, sends them to the
// device handler until the first public_key line and to the peer handler after it, and keeps the
// current peer in peer_ between lines. Changes land as each line is read, so an error does not
// undo the lines before it. handlePostConfig must run once a peer's lines are all in, because it
// is what starts the peer. ipcMu_ is held exclusively for a set and shared for a get.
constexpr size_t kMaxLineSize = 65536;

Error Invalid(const std::string& text) { return ipc::NewIPCError(ipc::kErrInvalid, Error(text)); }
Error InvalidWrap(const std::string& text, const Error& cause) {
  return ipc::NewIPCError(ipc::kErrInvalid, Error::Wrap(text, cause));
}

}  // namespace

// State of one set operation. It is built under ipcMu_ and dropped when the operation ends, so
// nothing carries over from one request to the next.
class Device::Uapi {
 public:
  // before_ keeps the settings as they were before the first line. Updates publish a new object
  // instead of editing this one, so the snapshot stays unchanged.
  explicit Uapi(Device& d) : d_(d), before_(d.awg_.load()) {}

  Status Run(std::istream& in);

 private:
  // The peer that the current lines apply to. Once a public_key line has succeeded, either peer is
  // set or dummy is true, so handlers test dummy before they use the pointer.
  struct SetPeer {
    std::shared_ptr<Peer> peer;
    bool dummy = false;
    bool created = false;
    // Set when the keepalive interval goes from zero to non-zero; handlePostConfig then sends one
    // keepalive at once.
    bool pkaOn = false;
  };

  Status handleDeviceLine(const std::string& key, const std::string& value);
  Status handlePublicKeyLine(const std::string& value);
  Status handlePeerLine(const std::string& key, const std::string& value);
  void handlePostConfig();
  Status mergeWithDevice();
  // Applies one change to the AWG settings right away (values take effect
  // as their lines are read).
  template <typename F>
  void updateAwg(F&& f) {
    // Copy, change, publish: a reader holding the old pointer keeps a consistent set. The load and
    // the store are separate steps, so two concurrent callers could lose a change; the exclusive
    // ipcMu_ taken in IpcSetOperation keeps set operations apart.
    auto next = std::make_shared<AwgSettings>(*d_.awg_.load());
    f(*next);
    d_.awg_.store(std::shared_ptr<const AwgSettings>(std::move(next)));
  }

  Device& d_;
  std::shared_ptr<const AwgSettings> before_;
  SetPeer peer_;
};

// Ends at a blank line or at the end of input. After a blank line the stream stands just past it,
// which lets a connection carry another request on the same stream.
Status Device::Uapi::Run(std::istream& in) {
  bool deviceConfig = true;
  std::string line;
  for (;;) {
    line.clear();
    bool newline = false;
    int c;
    while ((c = in.get()) != std::char_traits<char>::eof()) {
      if (c == '\n') {
        newline = true;
        break;
      }
      line.push_back(static_cast<char>(c));
      // Checked per character so that a line without an end cannot grow the buffer without limit:
      // 65536 characters pass, the next one fails.
      if (line.size() > kMaxLineSize) {
        return ipc::NewIPCError(ipc::kErrIO, Error::Wrap("failed to read input", Error("bufio.Scanner: token too long")));
      }
    }
    // A blank line also leaves line empty, but with newline set; only the true end of input has
    // neither.
    if (!newline && line.empty()) break;  // end of input
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (Status st = mergeWithDevice(); !st) return InvalidWrap("failed to merge with device", st.error());
      handlePostConfig();
      return OK();
    }
    // Splits at the first '=', so a value may contain more of them: "i1=a=b" gives key "i1" and
    // value "a=b".
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      return ipc::NewIPCError(ipc::kErrProtocol, Error("failed to parse line " + gofmt::Quote(line)));
    }
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    Status st;
    if (key == "public_key") {
      deviceConfig = false;
      // Finishes the previous peer before handlePublicKeyLine overwrites peer_. For the first peer
      // this does nothing, as peer_ is still empty.
      handlePostConfig();
      st = handlePublicKeyLine(value);
    } else if (deviceConfig) {
      st = handleDeviceLine(key, value);
    } else {
      st = handlePeerLine(key, value);
    }
    if (!st) return st;
    // A last line without a newline has been handled like the others; there is nothing left to
    // read.
    if (!newline) break;
  }
  if (Status st = mergeWithDevice(); !st) return InvalidWrap("failed to merge with device", st.error());
  handlePostConfig();
  // Reaching the end of input sets eofbit and failbit too, so only badbit tells a read error from
  // a normal end.
  if (in.bad()) return ipc::NewIPCError(ipc::kErrIO, Error::Wrap("failed to read input", Error("read error")));
  return OK();
}

// Runs once after the last line because settings arrive one at a time and a valid change can pass
// through an invalid mix. Swapping h1 and h2, for example, makes both equal after the first of the
// two lines.
Status Device::Uapi::mergeWithDevice() {
  auto awg = d_.awg_.load();
  if (Status st = obfs::CheckHeadersDisjoint(awg->headers); !st) return st;
  // Settings that would break the send path are refused as a whole and the
  // previous values restored, so they never reach the junk generator or
  // produce datagrams larger than a receive buffer.
  if (Status st = obfs::CheckJunk(awg->junk); !st) {
    // Undoes every junk line of this operation, not just the last one, and leaves the other
    // settings as they are.
    updateAwg([&](AwgSettings& s) { s.junk = before_->junk; });
    return st;
  }
  // Uses the salamander state at the end of the input, so an obfs_psk line counts whether it came
  // before or after the padding lines.
  if (Status st = obfs::CheckPaddings(awg->paddings, d_.MTU(), d_.salamander_.Get().enabled); !st) {
    updateAwg([&](AwgSettings& s) { s.paddings = before_->paddings; });
    return st;
  }
  return OK();
}

Status Device::Uapi::handleDeviceLine(const std::string& key, const std::string& value) {
  const Logger& log = d_.log_;
  if (key == "private_key") {
    auto k = KeyFromHex(value);
    if (!k) return InvalidWrap("failed to set private_key", k.error());
    Key sk = *k;
    // X25519 clamping: clears the three lowest bits and the top bit, and sets bit 254. A zero key
    // is left out because clamping would make its last byte 0x40, and IsZero would no longer
    // recognise it.
    if (!IsZero(sk)) {
      sk[0] &= 0xF8;
      sk[31] = (sk[31] & 0x7F) | 0x40;
    }
    log.Verbosef("UAPI: Updating private key");
    d_.setPrivateKey(sk);
    Wipe(sk.data(), 32);
    return OK();
  }
  if (key == "listen_port") {
    // The 16-bit limit makes the later cast lossless: 65535 parses, 65536 is an error.
    auto port = strconv::ParseUint(value, 16);
    if (!port) return InvalidWrap("failed to parse listen_port", port.error());
    log.Verbosef("UAPI: Updating listen port");
    {
      // BindUpdate takes no port argument, so port_ is stored first; the braces release netMu_
      // before the call.
      std::unique_lock n(d_.netMu_);
      d_.port_ = static_cast<uint16_t>(*port);
    }
    if (Status st = d_.BindUpdate(); !st) {
      return ipc::NewIPCError(ipc::kErrAddrInUse, Error::Wrap("failed to set listen_port", st.error()));
    }
    return OK();
  }
  if (key == "fwmark") {
    auto mark = strconv::ParseUint(value, 32);
    if (!mark) return InvalidWrap("invalid fwmark", mark.error());
    log.Verbosef("UAPI: Updating fwmark");
    if (Status st = d_.BindSetMark(static_cast<uint32_t>(*mark)); !st) {
      return ipc::NewIPCError(ipc::kErrAddrInUse, Error::Wrap("failed to update fwmark", st.error()));
    }
    return OK();
  }
  if (key == "replace_peers") {
    if (value != "true") return Invalid("failed to set replace_peers, invalid value: " + value);
    log.Verbosef("UAPI: Removing all peers");
    d_.RemoveAllPeers();
    return OK();
  }
  if (key == "obfs_psk") {
    auto k = KeyFromHex(value);
    if (!k) return Invalid("failed to parse obfs_psk");
    d_.salamander_.SetKey(*k);
    log.Verbosef("UAPI: Updating obfs psk");
    return OK();
  }
  struct Junkish {
    const char* key;
    const char* logText;
    // A pointer to member lets one loop parse, check and store all three junk settings.
    int64_t obfs::Junk::*field;
  };
  static const Junkish kJunk[] = {
      {"jc", "UAPI: Updating junk count", &obfs::Junk::jc},
      {"jmin", "UAPI: Updating junk min", &obfs::Junk::jmin},
      {"jmax", "UAPI: Updating junk max", &obfs::Junk::jmax},
  };
  for (const auto& j : kJunk) {
    if (key != j.key) continue;
    auto v = strconv::Atoi(value);
    if (!v) return InvalidWrap(fmt::format("failed to parse {}", j.key), v.error());
    // Zero is refused here, so a junk value that has been set cannot go back to zero through this
    // key.
    if (*v < 1) return Invalid(fmt::format("{} must be a positive value", j.key));
    updateAwg([&](AwgSettings& s) { s.junk.*j.field = *v; });
    log.Verbosef("{}", j.logText);
    return OK();
  }
  if (key.size() == 2 && key[0] == 's' && key[1] >= '1' && key[1] <= '4') {
    auto v = strconv::Atoi(value);
    if (!v) return InvalidWrap(fmt::format("failed to parse {}", key), v.error());
    if (*v < 0) return Invalid(fmt::format("{} must be non-negative", key));
    // Maps the digit to a zero-based index: "s3" gives '3' - '1' = 2. The key test above keeps it
    // within 0 to 3.
    const int i = key[1] - '1';
    updateAwg([&](AwgSettings& s) { s.paddings[i] = *v; });
    log.Verbosef("UAPI: Updating {} padding", key);
    return OK();
  }
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') {
    auto h = obfs::NewMagicHeader(value);
    if (!h) return InvalidWrap(fmt::format("failed to parse H{}", key[1]), h.error());
    const int i = key[1] - '1';
    updateAwg([&](AwgSettings& s) { s.headers[i] = *h; });
    return OK();
  }
  if (key.size() == 2 && key[0] == 'i' && key[1] >= '1' && key[1] <= '5') {
    auto chain = obfs::NewObfChain(value);
    if (!chain) return InvalidWrap(fmt::format("failed to parse I{}", key[1]), chain.error());
    const int i = key[1] - '1';
    updateAwg([&](AwgSettings& s) { s.ipackets[i] = *chain; });
    return OK();
  }
  return Invalid("invalid UAPI device key: " + key);
}

Status Device::Uapi::handlePublicKeyLine(const std::string& value) {
  auto pk = KeyFromHex(value);
  if (!pk) return InvalidWrap("failed to get peer by public key", pk.error());
  // Cleared before anything can return, so flags of the previous peer never reach this one.
  peer_ = SetPeer{};
  {
    std::shared_lock id(d_.identityMu_);
    if (!IsZero(d_.publicKey_) && KeyEqual(*pk, d_.publicKey_)) {
      // Our own key: parse the lines, change nothing.
      peer_.dummy = true;
      return OK();
    }
  }
  // A known peer is changed in place; created marks only those made here, which update_only and
  // handlePostConfig rely on.
  peer_.peer = d_.LookupPeer(*pk);
  if (!peer_.peer) {
    auto p = d_.NewPeer(*pk);
    if (!p) return InvalidWrap("failed to create new peer", p.error());
    peer_.peer = *p;
    peer_.created = true;
    d_.log_.Verbosef("{} - UAPI: Created", peer_.peer->String());
  }
  return OK();
}

Status Device::Uapi::handlePeerLine(const std::string& key, const std::string& value) {
  const Logger& log = d_.log_;
  // A dummy peer has no object; its lines are checked and dropped.
  static const std::string kDummyName = [] {
    // A 32-byte key is 44 base64 characters ending in one '=', so the name shows the first four
    // and the last four before the padding.
    const std::string b64 = KeyToBase64(Key{});
    return "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
  }();
  const std::string name = peer_.peer ? peer_.peer->String() : kDummyName;
  if (key == "update_only") {
    if (value != "true") return Invalid("failed to set update only, invalid value: " + value);
    // The public_key line has already created the peer, so update_only takes it out again and lets
    // the remaining lines fall on a dummy. A peer that existed before is untouched.
    if (peer_.created && !peer_.dummy) {
      d_.RemovePeer(peer_.peer->PublicKey());
      peer_.peer.reset();
      peer_.dummy = true;
    }
    return OK();
  }
  if (key == "remove") {
    if (value != "true") return Invalid("failed to set remove, invalid value: " + value);
    if (!peer_.dummy) {
      log.Verbosef("{} - UAPI: Removing", name);
      d_.RemovePeer(peer_.peer->PublicKey());
    }
    // Later lines of this section are still checked but change nothing, and handlePostConfig will
    // not start the removed peer.
    peer_.peer.reset();
    peer_.dummy = true;
    return OK();
  }
  if (key == "preshared_key") {
    log.Verbosef("{} - UAPI: Updating preshared key", name);
    auto k = KeyFromHex(value);
    if (!k) return InvalidWrap("failed to set preshared key", k.error());
    if (!peer_.dummy) {
      std::lock_guard l(peer_.peer->handshakeMu);
      peer_.peer->handshake.presharedKey = *k;
    }
    return OK();
  }
  if (key == "endpoint") {
    log.Verbosef("{} - UAPI: Updating endpoint", name);
    // Parsed even for a dummy peer, so a bad value is reported either way.
    auto ep = d_.bind_->ParseEndpoint(value);
    if (!ep) return InvalidWrap(fmt::format("failed to set endpoint {}", value), ep.error());
    if (!peer_.dummy) {
      std::lock_guard l(peer_.peer->endpointMu);
      peer_.peer->endpoint = *ep;
    }
    return OK();
  }
  if (key == "persistent_keepalive_interval") {
    log.Verbosef("{} - UAPI: Updating persistent keepalive interval", name);
    auto secs = strconv::ParseUint(value, 16);
    if (!secs) return InvalidWrap("failed to set persistent keepalive interval", secs.error());
    if (!peer_.dummy) {
      // exchange returns the old interval in the same step: 0 to 25 sets pkaOn, 25 to 30 does not.
      const uint32_t old = peer_.peer->persistentKeepaliveInterval.exchange(static_cast<uint32_t>(*secs));
      peer_.pkaOn = old == 0 && *secs != 0;
    }
    return OK();
  }
  if (key == "replace_allowed_ips") {
    log.Verbosef("{} - UAPI: Removing all allowedips", name);
    if (value != "true") return Invalid("failed to replace allowedips, invalid value: " + value);
    if (!peer_.dummy) d_.allowedips_.RemoveByPeer(peer_.peer.get());
    return OK();
  }
  if (key == "allowed_ip") {
    // A leading '-' asks for removal and is cut off before the prefix is parsed.
    const bool remove = !value.empty() && value[0] == '-';
    log.Verbosef("{} - UAPI: {} allowedip", name, remove ? "Removing" : "Adding");
    auto prefix = Prefix::Parse(remove ? std::string_view(value).substr(1) : std::string_view(value));
    if (!prefix) return InvalidWrap("failed to set allowed ip", prefix.error());
    if (!peer_.dummy) {
      if (remove) {
        d_.allowedips_.Remove(*prefix, peer_.peer.get());
      } else {
        d_.allowedips_.Insert(*prefix, peer_.peer);
      }
    }
    return OK();
  }
  if (key == "protocol_version") {
    if (value != "1") return Invalid("invalid protocol version: " + value);
    return OK();
  }
  return Invalid("invalid UAPI peer key: " + key);
}

void Device::Uapi::handlePostConfig() {
  // Makes the call harmless when there is no peer yet, or when it is a dummy or removed.
  if (!peer_.peer || peer_.dummy) return;
  const std::shared_ptr<Peer> peer = peer_.peer;
  if (peer_.created) {
    std::shared_lock n(d_.netMu_);
    std::lock_guard e(peer->endpointMu);
    // Decided only for a new peer, after its lines are in, so that an endpoint line anywhere in
    // its section counts.
    peer->disableRoaming = d_.disableRoaming_ && peer->endpoint.IsValid();
  }
  // If the device is not up, the settings stay stored on the peer and nothing is started or sent
  // here.
  if (d_.State() == DeviceState::Up) {
    peer->Start();
    if (peer_.pkaOn) d_.SendKeepalive(peer);
    d_.SendStagedPackets(peer);
  }
  // Drops the reference and the flags, so a second call does not start the same peer again.
  peer_ = SetPeer{};
}

Status Device::IpcSetOperation(std::istream& in) {
  // Taken before Uapi is built, so its snapshot cannot miss another set's changes, and held while
  // input is read: other sets and gets wait until this one ends.
  std::unique_lock ipc(ipcMu_);
  Uapi op(*this);
  Status st = op.Run(in);
  if (!st) log_.Errorf("{}", st.error().Text());
  return st;
}

Status Device::IpcSet(std::string_view text) {
  std::istringstream in{std::string(text)};
  return IpcSetOperation(in);
}

Status Device::IpcGetOperation(std::ostream& out) {
  std::string buf;
  {
    // All four locks are held together so the text shows one consistent state. Keep this order
    // when adding a lock. The block ends before the output is written, so a slow reader does not
    // hold them.
    std::shared_lock ipc(ipcMu_);
    std::shared_lock n(netMu_);
    std::shared_lock id(identityMu_);
    std::shared_lock p(peersMu_);
    auto line = [&buf](std::string_view k, const std::string& v) {
      buf.append(k);
      buf.push_back('=');
      buf.append(v);
      buf.push_back('\n');
    };
    if (!IsZero(privateKey_)) line("private_key", KeyToHex(privateKey_));
    if (port_ != 0) line("listen_port", std::to_string(port_));
    if (fwmark_ != 0) line("fwmark", std::to_string(fwmark_));
    const auto sal = salamander_.Get();
    if (sal.enabled) line("obfs_psk", KeyToHex(sal.key));
    const auto awg = awg_.load();
    const std::pair<const char*, int64_t> ints[] = {
        {"jc", awg->junk.jc},       {"jmin", awg->junk.jmin},   {"jmax", awg->junk.jmax},
        {"s1", awg->paddings[0]},   {"s2", awg->paddings[1]},   {"s3", awg->paddings[2]},
        {"s4", awg->paddings[3]},
    };
    for (const auto& [k, v] : ints) {
      // Zero values are left out, whereas the four headers below are printed every time.
      if (v != 0) line(k, std::to_string(v));
    }
    for (int i = 0; i < 4; ++i) line(fmt::format("h{}", i + 1), awg->headers[i].GenSpec());
    for (int i = 0; i < 5; ++i) {
      if (awg->ipackets[i]) line(fmt::format("i{}", i + 1), awg->ipackets[i]->Spec());
    }
    for (const auto& [pk, peer] : peers_) {
      line("public_key", KeyToHex(pk));
      {
        std::lock_guard h(peer->handshakeMu);
        line("preshared_key", KeyToHex(peer->handshake.presharedKey));
      }
      line("protocol_version", "1");
      {
        std::lock_guard e(peer->endpointMu);
        if (peer->endpoint.IsValid()) line("endpoint", peer->endpoint.DstToString());
      }
      const int64_t nano = peer->lastHandshakeNano.load();
      // Splits one nanosecond count into whole seconds and the rest: 1500000000 becomes 1 and
      // 500000000.
      line("last_handshake_time_sec", std::to_string(nano / kSecond));
      line("last_handshake_time_nsec", std::to_string(nano % kSecond));
      line("tx_bytes", std::to_string(peer->txBytes.load()));
      line("rx_bytes", std::to_string(peer->rxBytes.load()));
      line("persistent_keepalive_interval", std::to_string(peer->persistentKeepaliveInterval.load()));
      for (const Prefix& prefix : allowedips_.EntriesForPeer(peer.get())) line("allowed_ip", prefix.String());
    }
  }
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
  out.flush();
  // The text holds the private key and the preshared keys, so the buffer is cleared before the
  // write result is checked and on both return paths.
  Wipe(buf.data(), buf.size());
  if (!out) return ipc::NewIPCError(ipc::kErrIO, Error::Wrap("failed to write output", Error("write error")));
  return OK();
}

Result<std::string> Device::IpcGet() {
  std::ostringstream out;
  if (Status st = IpcGetOperation(out); !st) return st.error();
  return out.str();
}

}  // namespace tavrio::device
