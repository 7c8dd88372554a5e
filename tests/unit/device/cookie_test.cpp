// MAC1/MAC2 and cookie replies between a CookieGenerator (initiator side)
// and a CookieChecker (responder side).
#include <gtest/gtest.h>

#include "crypto/x25519.h"
#include "device/constants.h"
#include "device/cookie_checker.h"
#include "device/cookie_generator.h"

namespace tavrio::device {
namespace {

TEST(Cookies, Mac1Mac2AndReplyRoundTrip) {
  ManualClock clock;
  const NoisePublicKey responder = crypto::X25519Base(crypto::NewPrivateKey());
  CookieChecker checker(clock);
  checker.Init(responder);
  CookieGenerator gen(clock);
  gen.Init(responder);
  const std::vector<uint8_t> src = {192, 0, 2, 1, 0xca, 0x6c};

  std::vector<uint8_t> msg(kMessageInitiationSize, 0x5a);
  gen.AddMacs(msg);
  EXPECT_TRUE(checker.CheckMAC1(msg));
  EXPECT_FALSE(checker.CheckMAC2(msg, src));  // no cookie yet: mac2 is zero
  for (size_t pos : {size_t{0}, size_t{3}, size_t{115}, size_t{116}}) {
    auto bad = msg;
    bad[pos] ^= 1;
    EXPECT_FALSE(checker.CheckMAC1(bad)) << pos;
  }
  // MAC1 for another responder key does not verify.
  CookieChecker other(clock);
  other.Init(crypto::X25519Base(crypto::NewPrivateKey()));
  EXPECT_FALSE(other.CheckMAC1(msg));

  // Under load the responder answers with a cookie; the initiator's next
  // message then carries a MAC2 bound to its address.
  MessageCookieReply reply = checker.CreateReply(msg, 77, src);
  EXPECT_EQ(reply.receiver, 77u);
  auto tampered = reply;
  tampered.cookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(tampered));
  ASSERT_TRUE(gen.ConsumeReply(reply));
  std::vector<uint8_t> msg2(kMessageResponseSize, 0x11);
  gen.AddMacs(msg2);
  EXPECT_TRUE(checker.CheckMAC1(msg2));
  EXPECT_TRUE(checker.CheckMAC2(msg2, src));
  EXPECT_FALSE(checker.CheckMAC2(msg2, std::vector<uint8_t>{192, 0, 2, 2, 0xca, 0x6c}));

  // A reply made for another MAC1 (replayed from an older message) fails.
  std::vector<uint8_t> msg3(kMessageInitiationSize, 0x77);
  gen.AddMacs(msg3);
  EXPECT_FALSE(gen.ConsumeReply(reply));

  // Cookies and secrets expire after two minutes.
  clock.Advance(kCookieRefreshTime + kSecond);
  std::vector<uint8_t> msg4(kMessageResponseSize, 0x22);
  gen.AddMacs(msg4);
  EXPECT_FALSE(checker.CheckMAC2(msg4, src));
  EXPECT_TRUE(checker.CheckMAC1(msg4));
}

TEST(Cookies, GeneratorWithoutSentMessageRefusesReplies) {
  ManualClock clock;
  const NoisePublicKey responder = crypto::X25519Base(crypto::NewPrivateKey());
  CookieChecker checker(clock);
  checker.Init(responder);
  CookieGenerator gen(clock);
  gen.Init(responder);
  std::vector<uint8_t> msg(kMessageInitiationSize, 1);
  MessageCookieReply reply = checker.CreateReply(msg, 1, std::vector<uint8_t>{127, 0, 0, 1, 0, 1});
  EXPECT_FALSE(gen.ConsumeReply(reply));
}

}  // namespace
}  // namespace tavrio::device
