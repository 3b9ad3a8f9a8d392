/*
 * Checks the UTF-8 text helpers, the secret byte buffer and the hand-driven clock. Text cases
 * spell out raw bytes where the encoding matters, since lengths, trimming and control characters
 * are judged by code point and not by byte. The secret buffer test passes one value through clone,
 * move and clear in that order, and the clock test compares readings before and after a single
 * advance.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/secret_bytes.h"

namespace morvane {
namespace {

TEST(TextTest, Utf16Length) {
  EXPECT_EQ(Utf16Length(""), 0u);
  EXPECT_EQ(Utf16Length("abc"), 3u);
  EXPECT_EQ(Utf16Length("虚拟网络"), 4u);           // BMP: one unit each
  EXPECT_EQ(Utf16Length("a\xF0\x9F\x98\x80"), 3u);  // U+1F600: surrogate pair
  EXPECT_EQ(Utf16Length("\xFF"), 1u);               // malformed: one replacement
}

TEST(TextTest, TrimHandlesUnicodeWhiteSpace) {
  EXPECT_EQ(Trim("  a b \t\r\n"), "a b");
  EXPECT_EQ(Trim("\xE3\x80\x80名称\xE3\x80\x80"), "名称");  // U+3000 ideographic space
  EXPECT_EQ(Trim("\xC2\xA0x\xE2\x80\xAF"), "x");            // U+00A0, U+202F
  EXPECT_EQ(Trim("\xE2\x80\x8B"
                 "x"),
            "\xE2\x80\x8B"
            "x");  // U+200B is not white space
  EXPECT_TRUE(IsNullOrWhiteSpace(" \xE3\x80\x80\t"));
  EXPECT_FALSE(IsNullOrWhiteSpace(" x"));
}

TEST(TextTest, ControlCharactersAndEscaping) {
  EXPECT_TRUE(ContainsControlCharacter("a\x01z"));
  EXPECT_TRUE(ContainsControlCharacter("a\xC2\x85z"));  // U+0085
  EXPECT_FALSE(ContainsControlCharacter("名称 ok"));
  // CR and LF turn into visible text, so one input cannot begin a second line.
  EXPECT_EQ(EscapeControlCharacters("line\r\nforged"), "line\\u000D\\u000Aforged");
  EXPECT_EQ(EscapeControlCharacters("名称"), "名称");
}

TEST(TextTest, ReplaceInvalidUtf8) {
  // A U+FFFD already in the input is valid text and stays as it is.
  EXPECT_EQ(ReplaceInvalidUtf8("plain 会话 \uFFFD"), "plain 会话 \uFFFD");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(ReplaceInvalidUtf8("a\x80"
                               "b"),
            "a\uFFFDb");
  // Bad bytes are replaced one by one, not per sequence: E4 BC gives two marks and ED A0 80 gives
  // three.
  EXPECT_EQ(ReplaceInvalidUtf8("\xE4\xBC"), "\uFFFD\uFFFD") << "a truncated sequence";
  EXPECT_EQ(ReplaceInvalidUtf8("\xC0\xAF"), "\uFFFD\uFFFD") << "an overlong form";
  EXPECT_EQ(ReplaceInvalidUtf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD") << "a surrogate";
  EXPECT_EQ(ReplaceInvalidUtf8(""), "");
}

TEST(TextTest, CaseInsensitiveCompare) {
  EXPECT_TRUE(EqualsIgnoreCase("NetworkMode", "networkmode"));
  EXPECT_FALSE(EqualsIgnoreCase("networkMode", "networkMod"));
  EXPECT_EQ(ToLowerAscii("AbC-1"), "abc-1");
}

TEST(SecretBytesTest, MoveLeavesSourceEmptyAndCompareIsExact) {
  SecretBytes a = SecretBytes::Random(32);
  ASSERT_EQ(a.size(), 32u);
  SecretBytes copy = a.Clone();
  EXPECT_TRUE(ConstantTimeEquals(a.span(), copy.span()));
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.size(), 32u);
  // One bit in the last byte differs, so a comparison that stopped short would miss it. The change
  // must also stay out of b, which needs the clone to have its own memory.
  copy.mutable_span()[31] ^= 1;
  EXPECT_FALSE(ConstantTimeEquals(b.span(), copy.span()));
  // An equal prefix of 31 bytes does not match 32, so the length counts too.
  EXPECT_FALSE(ConstantTimeEquals(b.span(), b.span().first(31)));
  b.Clear();
  EXPECT_TRUE(b.empty());
}

TEST(ManualClockTest, MovesOnlyWhenTold) {
  ManualClock clock;
  auto t0 = clock.GetTimestamp();
  auto u0 = clock.UtcNow();
  clock.Advance(std::chrono::milliseconds(1500));
  // 1500 ms is one and a half seconds, hence 3/2 of the ticks per second.
  EXPECT_EQ(clock.GetTimestamp() - t0, Clock::kTimestampFrequency * 3 / 2);
  EXPECT_EQ(clock.UtcNow() - u0, std::chrono::milliseconds(1500));
  // The counter is in milliseconds and starts at 1000, so 1500 more make 2500.
  EXPECT_EQ(clock.TickCount64(), 2500);
}

}  // namespace
}  // namespace morvane
