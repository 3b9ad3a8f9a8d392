/*
 * Tests the container for the six directional QUIC keys: which sizes its constructor accepts,
 * which violation it reports first, and who owns the bytes. A table of sizes drives one
 * parameterized test, where a row either builds a set or names the expected parameter and message.
 * A separate test covers copying and disposal.
 */
#include "quic/security/quic_key_set.h"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"

namespace morvane::quic {
namespace {

Bytes Filled(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

struct KeySetCase {
  // gtest makes this part of the test name, so it has to be unique within the table and consist of
  // letters and digits.
  const char* name;
  std::size_t send_key, receive_key, send_iv, receive_iv, send_hp, receive_hp;
  const char* param;  // nullptr: accepted
  const char* message;
};

class QuicKeySetValidation : public ::testing::TestWithParam<KeySetCase> {};

TEST_P(QuicKeySetValidation, ChecksInOrder) {
  const KeySetCase& c = GetParam();
  // Every argument is filled with its own value, 1 to 6, so the bytes show which argument reached
  // which accessor.
  auto make = [&] {
    return QuicKeySet(Filled(c.send_key, 1), Filled(c.receive_key, 2), Filled(c.send_iv, 3), Filled(c.receive_iv, 4),
                      Filled(c.send_hp, 5), Filled(c.receive_hp, 6));
  };
  if (c.param == nullptr) {
    QuicKeySet keys = make();
    EXPECT_EQ(keys.SendKey().size(), c.send_key);
    // 6 is the fill of the last argument.
    EXPECT_EQ(keys.ReceiveHeaderKey()[0], 6);
    return;
  }
  try {
    make();
    FAIL() << "accepted";
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), c.param);
    EXPECT_STREQ(e.what(), c.message);
  }
}

// Rows with several violations fix the order of the checks: with all sizes 0 the send key is
// reported, and with 20-byte keys the size is reported before anything else. In MixedSizes both
// lengths are valid alone, but they must match. The accepted row with 1 and 40 shows that a header
// key only has to be non-empty.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicKeySetValidation,
    ::testing::Values(
        KeySetCase{"Aes128", 16, 16, 12, 12, 16, 16, nullptr, nullptr},
        KeySetCase{"Aes256", 32, 32, 12, 12, 1, 40, nullptr, nullptr},
        KeySetCase{"SendKey20", 20, 20, 12, 12, 16, 16, "sendKey", "An AES key must contain 16, 24, or 32 bytes."},
        KeySetCase{"SendKeyEmpty", 0, 0, 0, 0, 0, 0, "sendKey", "An AES key must contain 16, 24, or 32 bytes."},
        KeySetCase{"MixedSizes", 16, 32, 12, 12, 16, 16, "receiveKey", "Directional AES keys must use the same size."},
        KeySetCase{"SendIv11", 24, 24, 11, 12, 16, 16, "sendIv", "A packet IV must contain 12 bytes."},
        KeySetCase{"ReceiveIv13", 16, 16, 12, 13, 16, 16, "receiveIv", "A packet IV must contain 12 bytes."},
        KeySetCase{"SendHpEmpty", 16, 16, 12, 12, 0, 16, "sendHeaderKey", "A header-protection key is required."},
        KeySetCase{"ReceiveHpEmpty", 16, 16, 12, 12, 16, 0, "receiveHeaderKey",
                   "A header-protection key is required."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicKeySetTest, CopiesItsInputAndDisposeDropsEverything) {
  Bytes key(16, 0xAA);
  // One buffer serves as four of the inputs, so the set must copy it for each.
  QuicKeySet keys(key, key, Bytes(12, 1), Bytes(12, 2), key, key);
  key[0] = 0;  // the set holds its own copy
  EXPECT_EQ(keys.SendKey()[0], 0xAA);
  keys.Dispose();
  EXPECT_TRUE(keys.IsDisposed());
  // The accessors stay callable after disposal and return empty spans, checked here for one key,
  // one IV and one header key.
  EXPECT_TRUE(keys.SendKey().empty());
  EXPECT_TRUE(keys.ReceiveIv().empty());
  EXPECT_TRUE(keys.ReceiveHeaderKey().empty());
  keys.Dispose();  // a second call is harmless
}

}  // namespace
}  // namespace morvane::quic
