/*
 * Tests the 16-byte header that precedes each piece of a split packet, and the assembly that joins
 * the pieces again. Header tests write a header into a message and read it back, or expect a
 * refusal that resets the output. Assembly tests cut a patterned packet at multiples of 1200 bytes
 * and add the pieces in various orders. The packet is complete once every index has been accepted,
 * and disposing or reopening the assembly discards that progress.
 */
#include "p2p/tunneling/p2p_tun_fragment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace morvane::p2p {
namespace {

// The payload length is passed separately from the one in the header, so a test can build a
// message whose real size contradicts its header.
Bytes Message(const P2PTunFragmentHeader& header, std::size_t fragment_length) {
  Bytes message(P2PTunFragmentHeader::kSize + fragment_length, 0xAB);
  header.WriteTo(MutableByteSpan(message.data(), message.size()));
  return message;
}

TEST(P2PTunFragmentHeaderTest, WritesTheHeaderByteForByteAndReadsItBack) {
  const P2PTunFragmentHeader header{0x01020304, 1, 2, 1201, 1};
  const Bytes message = Message(header, 1);
  // After the four tag bytes come the packet id in 4 bytes, then index, count, total and fragment
  // length in 2 each, high byte first: 1201 is 0x04B1.
  const Bytes expected = {'V',  'K',  'F',  '2',  0x01, 0x02, 0x03, 0x04, 0x00,
                          0x01, 0x00, 0x02, 0x04, 0xB1, 0x00, 0x01, 0xAB};
  EXPECT_EQ(message, expected);
  P2PTunFragmentHeader read;
  ASSERT_TRUE(P2PTunFragmentHeader::TryRead(message, read));
  EXPECT_EQ(read, header);
}

TEST(P2PTunFragmentHeaderTest, AcceptsTheEdgesOfEveryField) {
  // Indexes start at 0, so the last of 55 is 54. It begins at 54 * 1200 = 64800 and carries the
  // remaining 735 bytes of 65535.
  const struct {
    const char* name;
    P2PTunFragmentHeader header;
  } cases[] = {
      {"smallest packet as one fragment", {1, 0, 1, 20, 20}},
      {"1200 bytes as one fragment", {7, 0, 1, 1200, 1200}},
      {"first of two", {0xFFFFFFFF, 0, 2, 1201, 1200}},
      {"last of 55 carries 735", {9, 54, 55, 65535, 735}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    P2PTunFragmentHeader read;
    EXPECT_TRUE(P2PTunFragmentHeader::TryRead(Message(c.header, c.header.FragmentLength), read));
    EXPECT_EQ(read, c.header);
  }
}

TEST(P2PTunFragmentHeaderTest, RefusesEveryInvalidHeader) {
  const P2PTunFragmentHeader good{5, 0, 2, 1201, 1200};
  const struct {
    const char* name;
    P2PTunFragmentHeader header;
    std::ptrdiff_t extra_bytes;  // message length beyond 16 + fragment length
  } cases[] = {
      {"packet id 0", {0, 0, 2, 1201, 1200}, 0},
      {"index equal to the count", {5, 2, 2, 1201, 1}, 0},
      {"count 0", {5, 0, 0, 1201, 1200}, 0},
      {"count 65", {5, 0, 65, 65535, 1200}, 0},
      {"total 19", {5, 0, 1, 19, 19}, 0},
      {"total 1201 with count 1", {5, 0, 1, 1201, 1200}, 0},
      {"count above what the total needs", {5, 0, 3, 1201, 1200}, 0},
      {"fragment length 0", {5, 1, 2, 1201, 0}, 0},
      {"fragment length 1201", {5, 0, 2, 2401, 1201}, 0},
      {"message one byte short", good, -1},
      {"message one byte long", good, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The sum is done in signed arithmetic because the extra may be -1: 1200 - 1 gives a payload
    // of 1199 behind a header that promises 1200.
    const Bytes message = Message(
        c.header, static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c.header.FragmentLength) + c.extra_bytes));
    // Non-zero fields make it visible that a refusal clears the output.
    P2PTunFragmentHeader read{1, 1, 1, 1, 1};
    EXPECT_FALSE(P2PTunFragmentHeader::TryRead(message, read));
    EXPECT_EQ(read, P2PTunFragmentHeader{});
  }
  SCOPED_TRACE("short or foreign messages");
  P2PTunFragmentHeader read;
  Bytes message = Message(good, 1200);
  EXPECT_FALSE(P2PTunFragmentHeader::TryRead(ByteSpan(message.data(), 15), read));
  // The message is otherwise valid, so changing the tag's last character is what causes the
  // refusal.
  message[3] = '1';
  EXPECT_FALSE(P2PTunFragmentHeader::TryRead(message, read));
}

TEST(P2PTunFragmentHeaderTest, CountsAndLengthsFollowThe1200ByteCut) {
  // The count rounds up: 1201 bytes need a second fragment for a single byte.
  EXPECT_EQ(P2PTunFragmentHeader::CountFor(1200), 1);
  EXPECT_EQ(P2PTunFragmentHeader::CountFor(1201), 2);
  EXPECT_EQ(P2PTunFragmentHeader::CountFor(65535), 55);
  EXPECT_EQ(P2PTunFragmentHeader::LengthOf(0, 1201), 1200);
  EXPECT_EQ(P2PTunFragmentHeader::LengthOf(1, 1201), 1);
  EXPECT_EQ(P2PTunFragmentHeader::LengthOf(54, 65535), 735);
}

Bytes Pattern(std::size_t length) {
  Bytes bytes(length);
  // Without the second term the bytes would repeat every 256 positions. The slow drift helps to
  // reveal a piece copied to the wrong offset.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

ByteSpan Piece(const Bytes& packet, std::int32_t index) {
  const auto length =
      static_cast<std::size_t>(P2PTunFragmentHeader::LengthOf(index, static_cast<std::int32_t>(packet.size())));
  // The view points into the packet, which must outlive it. For 3000 bytes, index 2 starts at 2400
  // and has 600 bytes.
  return ByteSpan(packet.data() + static_cast<std::size_t>(index) * 1200, length);
}

TEST(P2PTunFragmentAssemblyTest, ReassemblesOutOfOrderAndRefusesDuplicatesAndWrongLengths) {
  const Bytes packet = Pattern(3000);  // 1200 + 1200 + 600
  P2PTunFragmentAssembly assembly(3, 3000, 42);
  EXPECT_EQ(assembly.CreatedAt(), 42);
  EXPECT_TRUE(assembly.TryAdd(2, Piece(packet, 2)));
  EXPECT_FALSE(assembly.IsComplete());
  EXPECT_FALSE(assembly.TryAdd(2, Piece(packet, 2))) << "duplicate";
  // Every fragment but the last must be exactly 1200 bytes. The refusal must leave slot 0 free,
  // since the right piece is accepted there afterwards.
  EXPECT_FALSE(assembly.TryAdd(0, Piece(packet, 2))) << "a first fragment of 600 bytes";
  EXPECT_FALSE(assembly.TryAdd(3, Piece(packet, 2))) << "index out of range";
  EXPECT_FALSE(assembly.TryAdd(-1, Piece(packet, 0)));
  EXPECT_TRUE(assembly.TryAdd(0, Piece(packet, 0)));
  EXPECT_FALSE(assembly.IsComplete());
  EXPECT_TRUE(assembly.TryAdd(1, Piece(packet, 1)));
  ASSERT_TRUE(assembly.IsComplete());
  const ByteSpan whole = assembly.Packet();
  // The bytes are compared before disposal, after which the assembly returns an empty packet.
  EXPECT_EQ(Bytes(whole.begin(), whole.end()), packet);

  assembly.Dispose();
  EXPECT_FALSE(assembly.IsComplete());
  EXPECT_TRUE(assembly.Packet().empty());
  EXPECT_FALSE(assembly.TryAdd(0, Piece(packet, 0))) << "after disposal";
}

TEST(P2PTunFragmentAssemblyTest, FiftyFiveFragmentsInAnyOrderMakeTheLargestPacket) {
  const Bytes packet = Pattern(65535);
  std::vector<std::int32_t> order(55);
  std::iota(order.begin(), order.end(), 0);
  std::reverse(order.begin(), order.end());
  // The order is descending, so the short last piece comes first; the swap of indexes 51 and 14
  // breaks the regular sequence.
  std::swap(order[3], order[40]);
  P2PTunFragmentAssembly assembly(55, 65535, 0);
  for (std::int32_t index : order) ASSERT_TRUE(assembly.TryAdd(index, Piece(packet, index))) << index;
  ASSERT_TRUE(assembly.IsComplete());
  const ByteSpan whole = assembly.Packet();
  EXPECT_EQ(Bytes(whole.begin(), whole.end()), packet);
}

// A reopened assembly is a new one of its new figures: nothing of the
// packet before it counts (neither its fragments nor its completeness).
TEST(P2PTunFragmentAssemblyTest, AReopenedAssemblyStartsOverWithItsNewFigures) {
  const Bytes first = Pattern(2400);
  P2PTunFragmentAssembly assembly(2, 2400, 1);
  ASSERT_TRUE(assembly.TryAdd(0, Piece(first, 0)));
  ASSERT_TRUE(assembly.TryAdd(1, Piece(first, 1)));
  ASSERT_TRUE(assembly.IsComplete());
  assembly.Dispose();

  Bytes second = Pattern(1300);
  // Unreversed, these bytes would equal the start of the first packet, and leftovers from it could
  // pass for new data.
  std::reverse(second.begin(), second.end());
  assembly.Reopen(2, 1300, 7);
  EXPECT_EQ(assembly.FragmentCount(), 2);
  EXPECT_EQ(assembly.TotalLength(), 1300);
  EXPECT_EQ(assembly.CreatedAt(), 7);
  EXPECT_FALSE(assembly.IsComplete());
  // The old last piece has 1200 bytes, but the last piece of 1300 is 100 long. The refusal leaves
  // the slot open for the right one.
  EXPECT_FALSE(assembly.TryAdd(1, Piece(first, 1))) << "a last fragment of the old length";
  EXPECT_TRUE(assembly.TryAdd(1, Piece(second, 1)));
  EXPECT_FALSE(assembly.IsComplete());
  EXPECT_TRUE(assembly.TryAdd(0, Piece(second, 0)));
  ASSERT_TRUE(assembly.IsComplete());
  const ByteSpan whole = assembly.Packet();
  EXPECT_EQ(Bytes(whole.begin(), whole.end()), second);
}

}  // namespace
}  // namespace morvane::p2p
