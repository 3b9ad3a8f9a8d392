/*
 * Pins the byte layout of a relay datagram and the conditions on which the reader refuses one. A
 * datagram is written, compared byte for byte and read back; a destination one byte too small must
 * throw; and a valid header-only datagram is damaged one field at a time. Reads go through a
 * helper that gathers the reader's out-parameters into one value, so a test can check the verdict
 * together with what was left in the outputs.
 */
#include "p2p/protocol/p2p_relay_datagram_codec.h"

#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "common/errors.h"

namespace morvane::p2p {
namespace {

struct Read {
  bool ok = false;
  std::uint64_t session = 0, source = 0, target = 0;
  P2PTrafficClass traffic_class{};
  ByteSpan payload;
};

Read TryRead(ByteSpan datagram) {
  Read r;
  r.ok = P2PRelayDatagramCodec::TryRead(datagram, r.session, r.source, r.target, r.traffic_class, r.payload);
  return r;
}

TEST(P2PRelayDatagramCodecTest, WritesTheDocumentedLayout) {
  const std::uint8_t payload[] = {0xAA, 0xBB};
  // Six bytes longer than the 34 that are needed and filled with 0xEE, so a write past the end
  // shows as a changed byte.
  Bytes out(40, 0xEE);
  const std::size_t n = P2PRelayDatagramCodec::Write(out, 0x0102030405060708, 0x1112131415161718, 0x2122232425262728,
                                                     P2PTrafficClass::Bulk, payload);
  ASSERT_EQ(n, 34u);
  const Bytes expected = {'V',  'K',  'R',  '2',  2,    2,    0,    0,    0x01, 0x02, 0x03, 0x04,
                          0x05, 0x06, 0x07, 0x08, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,
                          0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0xAA, 0xBB};
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 34), expected);
  EXPECT_EQ(out[34], 0xEE) << "nothing written past the datagram";

  const Read r = TryRead(ByteSpan(out).first(n));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.session, 0x0102030405060708u);
  EXPECT_EQ(r.source, 0x1112131415161718u);
  EXPECT_EQ(r.target, 0x2122232425262728u);
  EXPECT_EQ(r.traffic_class, P2PTrafficClass::Bulk);
  // The payload is a view into the datagram at offset 32, not a copy, so it lasts no longer than
  // the buffer.
  EXPECT_EQ(r.payload.data(), out.data() + 32);
  EXPECT_EQ(r.payload.size(), 2u);
}

TEST(P2PRelayDatagramCodecTest, ShortDestinationIsRefused) {
  const std::uint8_t payload[] = {1, 2, 3};
  // The 32 header bytes and 3 payload bytes need 35, so this is one short.
  Bytes out(34);
  try {
    (void)P2PRelayDatagramCodec::Write(out, 1, 2, 3, P2PTrafficClass::Normal, payload);
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "destination");
  }
}

TEST(P2PRelayDatagramCodecTest, ReaderRefusesMalformedHeaders) {
  Bytes valid(32);
  P2PRelayDatagramCodec::Write(valid, 5, 6, 7, P2PTrafficClass::Interactive, {});
  {
    const Read r = TryRead(valid);
    ASSERT_TRUE(r.ok) << "exactly 32 bytes: an empty payload";
    EXPECT_TRUE(r.payload.empty());
  }
  const struct {
    const char* name;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"31 bytes", [](Bytes& b) { b.pop_back(); }},
      {"magic", [](Bytes& b) { b[0] = 'X'; }},
      {"version", [](Bytes& b) { b[4] = 3; }},
      {"class 3", [](Bytes& b) { b[5] = 3; }},
      {"reserved 6", [](Bytes& b) { b[6] = 1; }},
      {"reserved 7", [](Bytes& b) { b[7] = 1; }},
      {"session 0", [](Bytes& b) { std::memset(b.data() + 8, 0, 8); }},
      {"source 0", [](Bytes& b) { std::memset(b.data() + 16, 0, 8); }},
      {"target 0", [](Bytes& b) { std::memset(b.data() + 24, 0, 8); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage goes to a copy, so the cases do not add up.
    Bytes datagram = valid;
    c.damage(datagram);
    const Read r = TryRead(datagram);
    EXPECT_FALSE(r.ok);
    // With a reserved byte set, the session bytes still hold 5, yet the refused read must not give
    // it out.
    EXPECT_EQ(r.session, 0u);
    EXPECT_TRUE(r.payload.empty());
  }
}

}  // namespace
}  // namespace morvane::p2p
