/*
 * Checks the IPv4 header readers, the Internet checksum with its incremental updates, and the
 * packet copy helper. Fast paths are compared with a slower equivalent on random data: the full
 * sum with a reference routine, and an update with a full recomputation over the changed bytes.
 * Fixed generator seeds make a failing round repeatable. Header tests use forged packets and then
 * damage single bytes of a good one.
 */
#include "common/ipv4_packet.h"

#include <gtest/gtest.h>

#include <random>

#include "testing/packet_forge.h"

namespace morvane {
namespace {

TEST(Ipv4PacketTest, InternetChecksumMatchesReference) {
  const Bytes header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  // The checksum field at bytes 10 and 11 is zero here, so the result is the value that belongs in
  // it.
  EXPECT_EQ(ComputeInternetChecksum(header), 0xB861);
  // An odd last byte is padded on the right: 0x12 counts as 0x1200, whose complement is 0xEDFF.
  EXPECT_EQ(ComputeInternetChecksum(Bytes{0x12}), 0xEDFF);
  EXPECT_EQ(ComputeInternetChecksum(Bytes{}), 0xFFFF);

  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes data(rng() % 1500);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    ASSERT_EQ(ComputeInternetChecksum(data), test::ReferenceChecksum(data)) << data.size();
  }
}

// An incremental update must give what a full recomputation gives.
TEST(Ipv4PacketTest, IncrementalUpdatesEqualRecomputation) {
  std::mt19937 rng(11);
  for (int round = 0; round < 2000; ++round) {
    // Even sizes from 4 to 82 bytes, so there is room for a 32-bit value and the last 16-bit word
    // is whole.
    Bytes data(2 * (2 + rng() % 40));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::uint16_t before = ComputeInternetChecksum(data);

    // A 16-bit value at an even or odd offset.
    const std::size_t at = rng() % (data.size() - 1);
    const std::uint16_t old16 = ReadU16BE(&data[at]);
    const std::uint16_t new16 = static_cast<std::uint16_t>(rng());
    Bytes changed = data;
    WriteU16BE(&changed[at], new16);
    // At an odd offset the two bytes fall into different checksum words, in swapped places. 0x1234
    // at offset 1 adds 0x0012 and 0x3400, together 0x3412, so both old and new values are swapped
    // before the update.
    const bool odd = at % 2 == 1;
    EXPECT_EQ(UpdateInternetChecksum(before, odd ? SwapBytes16(old16) : old16, odd ? SwapBytes16(new16) : new16),
              ComputeInternetChecksum(changed))
        << "round " << round << " at " << at;

    // A 32-bit value at an even offset.
    const std::size_t at32 = 2 * (rng() % ((data.size() - 2) / 2));
    // The offset is at most the size minus 4: a 4-byte buffer gives 0, an 82-byte one up to 78.
    const std::uint32_t old32 = ReadU32BE(&data[at32]);
    const std::uint32_t new32 = static_cast<std::uint32_t>(rng());
    Bytes changed32 = data;
    WriteU32BE(&changed32[at32], new32);
    EXPECT_EQ(UpdateInternetChecksum32(before, old32, new32), ComputeInternetChecksum(changed32))
        << "round " << round << " at " << at32;
  }
}

TEST(Ipv4PacketTest, HeaderLengthAndFields) {
  Bytes p = test::PacketForge::Ipv4("10.1.2.3", "192.168.7.9")
                .Ipv4Options({1, 1, 1, 1})
                .Udp(1, 2)
                .Identification(0xBEEF)
                .MoreFragments()
                .FragmentOffset(3)
                .Build();
  std::size_t header_length = 0;
  ASSERT_TRUE(TryGetIpv4HeaderLength(p, header_length));
  // Four option bytes add one 32-bit word to the 20-byte base header.
  EXPECT_EQ(header_length, 24u);
  EXPECT_EQ(Ipv4TotalLength(p), p.size());
  EXPECT_EQ(Ipv4Identification(p), 0xBEEF);
  // The offset shares a 16-bit field with the flags, so 3 must come back without the
  // more-fragments bit set beside it.
  EXPECT_EQ(Ipv4FragmentOffset(p), 3);
  EXPECT_TRUE(Ipv4MoreFragments(p));
  EXPECT_TRUE(Ipv4IsFragment(p));
  EXPECT_EQ(Ipv4Protocol(p), kIpProtocolUdp);
  EXPECT_EQ(Ipv4Source(p), 0x0A010203u);
  EXPECT_EQ(Ipv4Destination(p), 0xC0A80709u);

  struct Case {
    const char* name;
    Bytes packet;
  };
  const Bytes good = test::PacketForge::Ipv4("10.0.0.1", "10.0.0.2").Udp(1, 2).Build();
  Bytes ihl4 = good;
  // The low half of the first byte counts 32-bit words: 4 declares 16 bytes, below the minimum of
  // 20.
  ihl4[0] = 0x44;
  Bytes ihl_beyond = good;
  ihl_beyond[0] = 0x4F;  // 60 bytes of header in a 28-byte packet
  Bytes v6 = good;
  v6[0] = 0x65;
  const std::vector<Case> refused = {
      {"short", Bytes(good.begin(), good.begin() + 19)},
      {"ihl below 20", ihl4},
      {"ihl beyond packet", ihl_beyond},
      {"version 6", v6},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(TryGetIpv4HeaderLength(c.packet, header_length)) << c.name;
    // The variable held 24 from the accepted packet, so zero shows that a refusal clears the
    // output.
    EXPECT_EQ(header_length, 0u) << c.name;
  }
}

TEST(Ipv4PacketTest, CopyReusesItsMemory) {
  const Bytes a(1200, 0xAB);
  const Bytes b(600, 0xCD);
  Bytes copy;
  MutableByteSpan first = CopyPacketInto(a, copy);
  EXPECT_EQ(first.size(), 1200u);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), a.begin()));
  const std::uint8_t* storage = copy.data();
  MutableByteSpan second = CopyPacketInto(b, copy);
  // The shorter packet fits the memory already there, so the address must not change, while the
  // returned span has to shrink to 600 bytes.
  EXPECT_EQ(second.data(), storage);
  EXPECT_EQ(second.size(), 600u);
  EXPECT_TRUE(std::equal(second.begin(), second.end(), b.begin()));
}

}  // namespace
}  // namespace morvane
