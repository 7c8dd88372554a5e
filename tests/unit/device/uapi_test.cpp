// The configuration interface: keys, values, error codes and texts, and the
// get output.
#include <gtest/gtest.h>

#include <mutex>

#include "conn/memory_bind.h"
#include "crypto/x25519.h"
#include "device/device.h"
#include "device/keys.h"
#include "device/peer.h"
#include "ipc/ipc_error.h"
#include "tun/memory_device.h"

namespace tavrio::device {
namespace {

// Each test gets a new device over an in-memory tunnel and network and drives it through IpcSet
// and IpcGet. Settings, peers and log lines therefore never carry over between tests, but they do
// pile up within one test.
class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tun_ = std::make_shared<tun::MemoryDevice>("uapi0", 1420);
    bind_ = std::shared_ptr<conn::Bind>(net_.NewBind());
    // Both log callbacks feed the same record, so Logged cannot tell which of the two a line came
    // through. They capture the fixture, which has to stay alive for as long as the device can
    // log.
    Logger logger([this](std::string_view m) { record(m); }, [this](std::string_view m) { record(m); });
    dev_ = Device::NewDevice(tun_, bind_, logger, Device::Options{&clock_, 1});
  }
  // Closing here happens before any member is destroyed. lines_ and mu_ are declared after dev_,
  // so they go away before it does.
  void TearDown() override { dev_->Close(); }

  void record(std::string_view m) {
    std::lock_guard l(mu_);
    lines_.emplace_back(m);
  }
  // Matches a whole line, not a part of one, against everything logged since SetUp. Nothing clears
  // the list, so a line from an earlier step of the same test also satisfies it.
  bool Logged(const std::string& s) {
    std::lock_guard l(mu_);
    return std::find(lines_.begin(), lines_.end(), s) != lines_.end();
  }
  // A failed read marks the test as failed and returns an empty string, so callers can go on
  // comparing without checking for an error themselves.
  std::string Get() {
    auto r = dev_->IpcGet();
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : "";
  }

  // The device gets a raw pointer to this clock. Members are destroyed in reverse order, so the
  // clock and the network must stay declared above dev_ to outlive it.
  ManualClock clock_;
  conn::MemoryNetwork net_;
  std::shared_ptr<tun::MemoryDevice> tun_;
  std::shared_ptr<conn::Bind> bind_;
  std::unique_ptr<Device> dev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Hex(const Key& k) { return KeyToHex(k); }

// The four headers are printed even when nobody has set them, while unset keys such as jc, s1 or
// private_key give no line at all. The other expected outputs in these tests build on this base
// text.
TEST_F(UapiTest, FreshDeviceGetHoldsOnlyHeaders) { EXPECT_EQ(Get(), "h1=1\nh2=2\nh3=3\nh4=4\n"); }

TEST_F(UapiTest, InvalidSetsAnswerCodeAndText) {
  // One request that must fail. Where error is empty only the code is compared, and the wording is
  // left open.
  struct Case {
    std::string text;
    int64_t code;
    std::string error;
  };
  // A line without an equals sign gives -71; the other mistakes here give -22. In h1=7 with h2=7
  // both lines are valid alone, so the clash shows up only when the settings are merged into the
  // device. Each peer case uses its own 64-digit key, so it cannot meet a peer that an earlier
  // case left behind.
  const std::vector<Case> cases = {
      {"jc=0\n\n", -22, "IPC error -22: jc must be a positive value"},
      {"jmin=-3\n\n", -22, "IPC error -22: jmin must be a positive value"},
      {"jmax=x\n\n", -22, "IPC error -22: failed to parse jmax: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"s2=-1\n\n", -22, "IPC error -22: s2 must be non-negative"},
      {"h1=5-3\n\n", -22, "IPC error -22: failed to parse H1: wrong range specified"},
      {"h3=1-2-3\n\n", -22, "IPC error -22: failed to parse H3: bad format"},
      {"i2=<x 5>\n\n", -22, "IPC error -22: failed to parse I2: unknown tag <x>"},
      {"listen_port\n\n", -71, "IPC error -71: failed to parse line \"listen_port\""},
      {"replace_peers=false\n\n", -22, "IPC error -22: failed to set replace_peers, invalid value: false"},
      {"j1=5\n\n", -22, "IPC error -22: invalid UAPI device key: j1"},
      {"itime=5\n\n", -22, "IPC error -22: invalid UAPI device key: itime"},
      {"obfs_psk=abcd\n\n", -22, "IPC error -22: failed to parse obfs_psk"},
      {"h1=7\nh2=7\n\n", -22, "IPC error -22: failed to merge with device: headers must not overlap"},
      {"public_key=" + std::string(64, '1') + "\nprotocol_version=2\n\n", -22, "IPC error -22: invalid protocol version: 2"},
      {"public_key=" + std::string(64, '2') + "\nendpoint=nowhere\n\n", -22, ""},
      {"public_key=" + std::string(64, '3') + "\nallowed_ip=10.0.0.0/99\n\n", -22, ""},
      {"public_key=" + std::string(64, '4') + "\nbogus=1\n\n", -22, "IPC error -22: invalid UAPI peer key: bogus"},
      {"public_key=xyz\n\n", -22, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Status st = dev_->IpcSet(c.text);
    // This has to be an ASSERT, because the lines below read st.error(), which needs a failed
    // status. It ends the whole table, not just this case.
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(ipc::CodeOf(st.error()), c.code);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().Text(), c.error);
    }
    EXPECT_TRUE(Logged(st.error().Text()));  // set failures are logged
    // Reset the headers the overlap case left behind.
    ASSERT_TRUE(dev_->IpcSet("h1=1\nh2=2\nh3=3\nh4=4\n\n").ok());
  }
}

TEST_F(UapiTest, ValuesTakeEffectAsReadAndUnknownKeysStopTheRest) {
  // Lines before a failing one stay applied; the overlap check does not undo.
  ASSERT_FALSE(dev_->IpcSet("jc=3\njmin=40\njmax=40\nj2=1\ns1=10\n\n").ok());
  ASSERT_FALSE(dev_->IpcSet("h1=7\nh2=7\n\n").ok());
  // The unknown key j2 stopped the first request, so s1=10 after it was never applied and has no
  // line here, while jc, jmin and jmax before it do. Both clashing sevens also remain, next to the
  // untouched h3 and h4.
  EXPECT_EQ(Get(), "jc=3\njmin=40\njmax=40\nh1=7\nh2=7\nh3=3\nh4=4\n");
}

TEST_F(UapiTest, RefusesSettingsThatWouldBreakTheSendPath) {
  ASSERT_TRUE(dev_->IpcSet("jc=2\njmin=10\njmax=20\ns4=16\n\n").ok());
  // jmin above jmax is refused and the previous junk settings are restored.
  Status st = dev_->IpcSet("jmin=50\njmax=30\n\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ipc::CodeOf(st.error()), -22);
  // Only the prefix is checked, which shows that the refusal came from the merge step and not from
  // parsing a single line.
  EXPECT_NE(st.error().Text().find("failed to merge with device: "), std::string::npos);
  // An S4 that could not fit an MTU-sized packet into a receive buffer.
  st = dev_->IpcSet("s4=700\n\n");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(ipc::CodeOf(st.error()), -22);
  // The output equals the state after the first request: neither 50 and 30 nor 700 left a trace.
  // Junk sizes and s4 are thus rolled back, unlike overlapping headers, which stay.
  EXPECT_EQ(Get(), "jc=2\njmin=10\njmax=20\ns4=16\nh1=1\nh2=2\nh3=3\nh4=4\n");
}

TEST_F(UapiTest, FullConfigurationRoundTripsInOrder) {
  // The private key is clamped when it is set, yet the output is compared with Hex(sk), so this
  // test relies on NewPrivateKey returning a key that is already clamped.
  const Key sk = crypto::NewPrivateKey();
  const Key peerPk = crypto::X25519Base(crypto::NewPrivateKey());
  Key psk;
  crypto::RandomBytes(psk.data(), 32);
  Key obfs;
  crypto::RandomBytes(obfs.data(), 32);
  // The header ranges must not touch each other: 100-200, 300, 400-401 and 500-4000000000. The
  // last bound is above 2147483647, so it would not survive a signed 32-bit value.
  const std::string set = "private_key=" + Hex(sk) + "\nlisten_port=0\nobfs_psk=" + Hex(obfs) +
                          "\njc=4\njmin=8\njmax=80\ns1=15\ns2=20\ns3=5\ns4=12\nh1=100-200\nh2=300\nh3=400-401\n"
                          "h4=500-4000000000\ni1=<b 0xc0ffee><r 4>\ni3=\npublic_key=" + Hex(peerPk) +
                          "\npreshared_key=" + Hex(psk) + "\nendpoint=127.0.0.1:51820\n"
                          "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n"
                          "allowed_ip=192.0.2.7/32\nallowed_ip=-192.0.2.7/32\nprotocol_version=1\n\n";
  ASSERT_TRUE(dev_->IpcSet(set).ok());
  const std::string want = "private_key=" + Hex(sk) + "\nobfs_psk=" + Hex(obfs) +
                           "\njc=4\njmin=8\njmax=80\ns1=15\ns2=20\ns3=5\ns4=12\nh1=100-200\nh2=300\nh3=400-401\n"
                           "h4=500-4000000000\ni1=<b 0xc0ffee><r 4>\ni3=\npublic_key=" + Hex(peerPk) +
                           "\npreshared_key=" + Hex(psk) + "\nprotocol_version=1\nendpoint=127.0.0.1:51820\n"
                           "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\n"
                           "persistent_keepalive_interval=25\nallowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n";
  EXPECT_EQ(Get(), want);
  EXPECT_TRUE(Logged("UAPI: Updating private key"));
  EXPECT_TRUE(Logged("UAPI: Updating s4 padding"));
  // A zero Salamander key disables it and drops the line.
  ASSERT_TRUE(dev_->IpcSet("obfs_psk=" + std::string(64, '0') + "\n\n").ok());
  EXPECT_EQ(Get().find("obfs_psk"), std::string::npos);
  // A key in upper case is accepted.
  std::string upper = Hex(obfs);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  ASSERT_TRUE(dev_->IpcSet("obfs_psk=" + upper + "\n\n").ok());
  // The comparison uses Hex(obfs), not upper: the device prints the key in its own form and does
  // not repeat the text it was given.
  EXPECT_NE(Get().find("obfs_psk=" + Hex(obfs)), std::string::npos);
}

TEST_F(UapiTest, PrivateKeyIsClampedAndOwnKeyPeerIsDummy) {
  Key sk;
  sk.fill(0xff);
  ASSERT_TRUE(dev_->IpcSet("private_key=" + Hex(sk) + "\n\n").ok());
  Key clamped = sk;
  // Clamping clears the low three bits of the first byte, 0xff to 0xf8. In the last byte it clears
  // the top bit and sets the next one, so 0xff becomes 0x7f.
  clamped[0] = 0xf8;
  clamped[31] = 0x7f;
  // The key name with its equals sign is 12 characters long, and 32 bytes make 64 hex digits.
  EXPECT_EQ(Get().substr(0, 12 + 64), "private_key=" + Hex(clamped));
  const Key own = crypto::X25519Base(clamped);
  // The peer carries the device's own public key. The request succeeds and its endpoint and
  // allowed_ip lines are accepted, but no peer comes into being.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(own) + "\nendpoint=127.0.0.1:1\nallowed_ip=10.9.0.0/16\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 0u);
  // A peer that already has our new public key is removed when the key changes.
  const Key other = crypto::NewPrivateKey();
  // This peer has to exist before the private key changes, since the change itself is what removes
  // it.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(crypto::X25519Base(other)) + "\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 1u);
  ASSERT_TRUE(dev_->IpcSet("private_key=" + Hex(other) + "\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 0u);
  // An all-zero key clears the identity.
  ASSERT_TRUE(dev_->IpcSet("private_key=" + std::string(64, '0') + "\n\n").ok());
  EXPECT_EQ(Get(), "h1=1\nh2=2\nh3=3\nh4=4\n");
}

TEST_F(UapiTest, PeerLifecycleKeys) {
  const Key a = crypto::X25519Base(crypto::NewPrivateKey());
  const Key b = crypto::X25519Base(crypto::NewPrivateKey());
  // update_only does not create peers.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(a) + "\nupdate_only=true\nallowed_ip=10.0.0.1/32\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 0u);
  // One request can hold several peers: each public_key line starts the next one, and the lines
  // after it belong to that peer.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(a) + "\nallowed_ip=10.0.0.1/32\nallowed_ip=10.0.0.2/32\n"
                           "public_key=" + Hex(b) + "\nallowed_ip=10.0.0.3/32\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 2u);
  // update_only on an existing peer updates it.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(a) + "\nupdate_only=true\nreplace_allowed_ips=true\n"
                           "allowed_ip=10.0.0.9/32\n\n").ok());
  const std::string got = Get();
  EXPECT_NE(got.find("allowed_ip=10.0.0.9/32"), std::string::npos);
  EXPECT_EQ(got.find("allowed_ip=10.0.0.1/32"), std::string::npos);
  // remove drops the peer; its remaining lines change nothing.
  ASSERT_TRUE(dev_->IpcSet("public_key=" + Hex(b) + "\nremove=true\nallowed_ip=10.0.0.4/32\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 1u);
  // The bare address is searched for, so the test also fails if the removed peer's line had ended
  // up on the peer that remains.
  EXPECT_EQ(Get().find("10.0.0.4"), std::string::npos);
  // The value yes is not taken as true; it makes the request fail.
  EXPECT_FALSE(dev_->IpcSet("public_key=" + Hex(a) + "\nremove=yes\n\n").ok());
  ASSERT_TRUE(dev_->IpcSet("replace_peers=true\n\n").ok());
  EXPECT_EQ(dev_->PeerCount(), 0u);
  EXPECT_TRUE(Logged("UAPI: Removing all peers"));
}

TEST_F(UapiTest, EndOfInputWithoutEmptyLineStillApplies) {
  // The text stops right after jmax=2 without a newline, so the last line must be read even though
  // nothing ends it.
  ASSERT_TRUE(dev_->IpcSet("jc=1\njmin=1\njmax=2").ok());
  EXPECT_EQ(Get(), "jc=1\njmin=1\njmax=2\nh1=1\nh2=2\nh3=3\nh4=4\n");
}

TEST_F(UapiTest, ListenPortOpensTheBindWhenUp) {
  ASSERT_TRUE(dev_->Up().ok());
  ASSERT_TRUE(dev_->IpcSet("listen_port=41000\n\n").ok());
  EXPECT_EQ(dev_->ListenPort(), 41000);
  EXPECT_NE(Get().find("listen_port=41000\n"), std::string::npos);
  ASSERT_TRUE(dev_->Down().ok());
  EXPECT_TRUE(Logged("Interface state was Up, requested Down, now Down"));
  // Close must bear being repeated: it runs twice here and a third time in TearDown.
  dev_->Close();
  dev_->Close();
  // Up on a closed device reports success although it does nothing, so only the log line below
  // tells the two outcomes apart.
  EXPECT_TRUE(dev_->Up().ok());
  EXPECT_TRUE(Logged("Interface closed, ignored requested state Up"));
}

}  // namespace
}  // namespace tavrio::device
