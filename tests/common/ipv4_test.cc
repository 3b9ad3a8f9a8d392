/*
 * Checks IPv4 text parsing in the classic inet_aton forms, formatting back to dotted decimal, and
 * prefix masks. Addresses are held as 32-bit numbers with the first part in the top byte. The
 * parser accepts one to four parts in decimal, octal or hex but tolerates no surrounding text.
 */
#include "common/ipv4.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(Ipv4AddressTest, ParsesTheStandardForms) {
  // With fewer than four parts the last one fills the remaining bytes: 167772161 is 10 * 2^24 + 1,
  // hence 10.0.0.1.
  struct Case {
    const char* text;
    std::uint32_t value;
  } cases[] = {
      {"10.8.0.2", 0x0A080002},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"10.8.0.02", 0x0A080002},  // octal part
      {"010.0.0.1", 0x08000001},
      {"0x0A.0.0.1", 0x0A000001},
      {"0XFF.0.0.0", 0xFF000000},
      {"10.1", 0x0A000001},  // last part fills the rest
      {"10.1.2", 0x0A010002},
      {"167772161", 0x0A000001},
      {"0", 0},
      {"4294967295", 0xFFFFFFFF},
      {"1.0xFFFFFF", 0x01FFFFFF},
      {"1.2.0xFFFF", 0x0102FFFF},
  };
  for (const Case& c : cases) {
    Ipv4Address a;
    ASSERT_TRUE(Ipv4Address::TryParse(c.text, a)) << c.text;
    EXPECT_EQ(a.Value(), c.value) << c.text;
  }
}

TEST(Ipv4AddressTest, RefusesEverythingElse) {
  // Near misses matter here: 8 is not an octal digit, and 16777216 and 65536 are one more than 24
  // and 16 bits can hold.
  const char* bad[] = {"",           " 10.0.0.1",  "10.0.0.1 ", "10.0.0.1/24", "10.0.0.1:80",    "10.0.0.",  ".10.0.0",
                       "10..0.1",    "1.2.3.4.5",  "256.0.0.1", "10.0.0.256",  "08.0.0.1",       "0x",       "0x.1.2.3",
                       "4294967296", "1.16777216", "1.2.65536", "fe80::1",     "::ffff:1.2.3.4", "-1.0.0.0", "+1.0.0.0",
                       "１.2.3.4",   "a.b.c.d"};
  for (const char* text : bad) {
    Ipv4Address a;
    EXPECT_FALSE(Ipv4Address::TryParse(text, a)) << text;
  }
}

TEST(Ipv4AddressTest, StandardTextAndMasks) {
  EXPECT_EQ(Ipv4Address(10, 8, 0, 2).ToString(), "10.8.0.2");
  EXPECT_EQ(Ipv4Address(0).ToString(), "0.0.0.0");
  EXPECT_EQ(Ipv4Address(0xFFFFFFFF).ToString(), "255.255.255.255");
  // Length 0 is a case of its own, since shifting a 32-bit value by 32 is undefined in C++.
  EXPECT_EQ(Ipv4PrefixMask(0), 0u);
  EXPECT_EQ(Ipv4PrefixMask(1), 0x80000000u);
  EXPECT_EQ(Ipv4PrefixMask(24), 0xFFFFFF00u);
  EXPECT_EQ(Ipv4PrefixMask(32), 0xFFFFFFFFu);
  // The network address has host bits set, so Contains must mask both sides before comparing.
  Ipv4Network net{Ipv4Address(192, 168, 1, 5), 24};
  EXPECT_TRUE(net.Contains(Ipv4Address(192, 168, 1, 200)));
  EXPECT_FALSE(net.Contains(Ipv4Address(192, 168, 2, 1)));
  EXPECT_TRUE((Ipv4Network{Ipv4Address(), 0}).Contains(Ipv4Address(1, 2, 3, 4)));
}

}  // namespace
}  // namespace morvane
