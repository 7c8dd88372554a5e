// The device identifier over the target's real store (the registry on
// Windows, the configuration folder on Linux), under product names of this
// process alone.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/system/hwid.h"
#include "platform/device_id_store.h"
#include "support/child_process.h"

namespace tavrio::system {
namespace {

// The third group must start with 4 (the UUID version) and the fourth with 8, 9, a or b (the
// variant bits 10). Only lowercase hex digits pass, and regex_match needs the whole string to fit.
const std::regex kUUID4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class HWIDStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test runs going on at the same time out of each other's entries in the
    // real store.
    product = "tavrio-hwid-test-" + std::to_string(testing::OwnPid());
    other = product + "-other";
  }
  void TearDown() override {
    // Tests that store nothing under a name still pass here, so removing an absent entry has to
    // count as success.
    EXPECT_TRUE(RemoveHWIDKey(product).ok());
    EXPECT_TRUE(RemoveHWIDKey(other).ok());
  }
  std::string product, other;
};

TEST_F(HWIDStoreTest, CreatedOnceThenKeptPerProduct) {
  auto missing = loadHWID(product);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(isNotFound(missing.error()));

  const std::string id = GenerateHWID(product);
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
  EXPECT_EQ(GenerateHWID(product), id);
  EXPECT_EQ(loadHWID(product).value(), id);
  EXPECT_NE(GenerateHWID(other), id);
}

TEST_F(HWIDStoreTest, EmptyStoredValueIsReplaced) {
  // An entry that exists but is empty must be handled like a missing one: GenerateHWID makes an
  // identifier and also writes it back.
  ASSERT_TRUE(saveHWID("", product).ok());
  const std::string id = GenerateHWID(product);
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
  EXPECT_EQ(loadHWID(product).value(), id);
}

TEST_F(HWIDStoreTest, RemovalMakesTheNextIdentifierNew) {
  EXPECT_TRUE(RemoveHWIDKey(product).ok());  // nothing stored yet
  const std::string id = GenerateHWID(product);
  ASSERT_TRUE(RemoveHWIDKey(product).ok());
  EXPECT_TRUE(isNotFound(loadHWID(product).error()));
  EXPECT_NE(GenerateHWID(product), id);
}

}  // namespace
}  // namespace tavrio::system
