/*
 * Checks how QuicPacketParser splits a datagram into header fields, offsets and lengths, and which
 * input it refuses. LongHeader builds packets field by field, so the expected offsets can be
 * worked out from the sizes of the parts. One test per header form covers accepted packets, while
 * a parameterized table feeds malformed ones and also checks that the output is left untouched.
 * The last test covers the lighter call that reads just the destination ID and an Initial flag,
 * and which accepts some input that the full parse refuses.
 */
#include "quic/protocol/quic_packet_parser.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

using vectors::Unhex;

// Long header: first byte, version, DCID, SCID, then `rest`.
Bytes LongHeader(std::uint8_t first, std::uint32_t version, const Bytes& dcid, const Bytes& scid, const Bytes& rest) {
  Bytes out{first};
  // Keeps the first byte and makes room for the four version bytes, written at offset 1.
  out.resize(5);
  WriteU32BE(out.data() + 1, version);
  // The length is not checked here, which lets the malformed cases build IDs of 21 bytes, one over
  // the limit of 20.
  out.push_back(static_cast<std::uint8_t>(dcid.size()));
  out.insert(out.end(), dcid.begin(), dcid.end());
  out.push_back(static_cast<std::uint8_t>(scid.size()));
  out.insert(out.end(), scid.begin(), scid.end());
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The two IDs differ in length and in fill, so a parser that mixed them up would give wrong
// offsets and wrong text.
const Bytes kD(8, 0xD1);
const Bytes kS(5, 0x51);

TEST(QuicPacketParserTest, InitialWithTokenAndLength) {
  // token length 3, token, Length 2-byte form of 25, then 25 bytes and 7 trailing
  Bytes rest = Unhex("03aabbcc4019");
  // The 7 bytes after the declared 25 stand where another packet of the same datagram could
  // follow. PacketLength has to stop before them.
  rest.resize(rest.size() + 25 + 7, 0x77);
  Bytes packet = LongHeader(0xC3, 1, kD, kS, rest);
  QuicPacketHeader h;
  ASSERT_TRUE(QuicPacketParser::TryParse(packet, 8, h));
  EXPECT_EQ(h.Type, QuicPacketType::Initial);
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.DestinationConnectionId.ToString(), ToHex(kD));
  EXPECT_EQ(h.SourceConnectionId.ToString(), ToHex(kS));
  // First byte, version, DCID length, DCID, SCID length, SCID and token length add up to 21. The
  // packet number then starts at 21 + 3 + 2 = 26, and the packet ends at 51 of the datagram's 58
  // bytes.
  const int token_offset = 1 + 4 + 1 + 8 + 1 + 5 + 1;
  EXPECT_EQ(h.TokenOffset, token_offset);
  EXPECT_EQ(h.TokenLength, 3);
  EXPECT_EQ(h.PacketNumberOffset, token_offset + 3 + 2);
  EXPECT_EQ(h.PayloadLength, 25);
  EXPECT_EQ(h.PacketLength, token_offset + 3 + 2 + 25);
}

TEST(QuicPacketParserTest, HandshakeAndZeroRttUseTheTypeBits) {
  for (auto [first, type] : {std::pair{0xE0, QuicPacketType::Handshake}, std::pair{0xD0, QuicPacketType::ZeroRtt}}) {
    // After the IDs comes Length 4 and four bytes. These types have no token field: a parser that
    // looked for one would take the 04 as a token length and find no Length after it.
    Bytes packet = LongHeader(static_cast<std::uint8_t>(first), 1, kD, kS, Unhex("0400000000"));
    QuicPacketHeader h;
    ASSERT_TRUE(QuicPacketParser::TryParse(packet, 8, h));
    EXPECT_EQ(h.Type, type);
    EXPECT_EQ(h.TokenLength, 0);
    EXPECT_EQ(h.PayloadLength, 4);
    EXPECT_EQ(h.PacketLength, static_cast<int>(packet.size()));
  }
}

TEST(QuicPacketParserTest, VersionNegotiationNeedsWholeVersions) {
  QuicPacketHeader h;
  // Version 0 marks Version Negotiation, whose body is a list of four-byte versions. Six bytes are
  // not a whole number of them and zero bytes hold none; the eight below are two.
  EXPECT_FALSE(QuicPacketParser::TryParse(LongHeader(0x80, 0, kD, kS, Bytes(6, 1)), 8, h));
  EXPECT_FALSE(QuicPacketParser::TryParse(LongHeader(0x80, 0, kD, kS, Bytes(0, 1)), 8, h));
  Bytes packet = LongHeader(0x80, 0, kD, kS, Bytes(8, 1));  // fixed bit clear is fine here
  ASSERT_TRUE(QuicPacketParser::TryParse(packet, 8, h));
  EXPECT_EQ(h.Type, QuicPacketType::VersionNegotiation);
  // There is no packet number here; the offset points to the start of the version list, and
  // PayloadLength covers the list.
  EXPECT_EQ(h.PacketNumberOffset, static_cast<int>(packet.size()) - 8);
  EXPECT_EQ(h.PayloadLength, 8);
  EXPECT_EQ(h.PacketLength, static_cast<int>(packet.size()));
}

TEST(QuicPacketParserTest, RetryNeedsItsIntegrityTag) {
  QuicPacketHeader h;
  // A Retry has no Length field: its last 16 bytes are the tag, and what lies between the SCID and
  // the tag is the token. So 15 bytes are too few, 16 leave an empty token, and 21 leave 21 - 16 =
  // 5.
  EXPECT_FALSE(QuicPacketParser::TryParse(LongHeader(0xF0, 1, kD, kS, Bytes(15, 1)), 8, h));
  Bytes packet = LongHeader(0xF0, 1, kD, kS, Bytes(16, 1));
  ASSERT_TRUE(QuicPacketParser::TryParse(packet, 8, h));
  EXPECT_EQ(h.Type, QuicPacketType::Retry);
  EXPECT_EQ(h.TokenLength, 0);
  EXPECT_EQ(h.TokenOffset, static_cast<int>(packet.size()) - 16);
  EXPECT_EQ(h.PayloadLength, 16);
  packet = LongHeader(0xF0, 1, kD, kS, Bytes(21, 1));
  ASSERT_TRUE(QuicPacketParser::TryParse(packet, 8, h));
  EXPECT_EQ(h.TokenLength, 5);
}

TEST(QuicPacketParserTest, ShortHeader) {
  // First byte, 12-byte ID, one packet number byte and 16 more bytes: 30 in all. A short header
  // does not carry its ID length, so the caller passes 12.
  Bytes packet(1 + 12 + 1 + 16, 0x00);
  packet[0] = 0x40;
  for (int i = 1; i <= 12; ++i) packet[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  QuicPacketHeader h;
  ASSERT_TRUE(QuicPacketParser::TryParse(packet, 12, h));
  EXPECT_EQ(h.Type, QuicPacketType::OneRtt);
  // Expected to be 1 although a short header has no version field.
  EXPECT_EQ(h.Version, 1u);
  EXPECT_EQ(h.DestinationConnectionId.ToString(), "0102030405060708090a0b0c");
  EXPECT_TRUE(h.SourceConnectionId.IsEmpty());
  EXPECT_EQ(h.PacketNumberOffset, 13);
  EXPECT_EQ(h.PayloadLength, 17);
  EXPECT_EQ(h.PacketLength, 30);
  // Leaves 16 bytes after the ID where 17 are the least accepted.
  packet.pop_back();  // ID length + 17 bytes
  EXPECT_FALSE(QuicPacketParser::TryParse(packet, 12, h));
}

struct MalformedCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  Bytes datagram;
  int short_id_length;
};

class QuicPacketParserMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(QuicPacketParserMalformed, IsRefused) {
  QuicPacketHeader h;
  // A marker no parse of these inputs would give, so a write to the output before the refusal
  // shows up.
  h.PacketLength = 12345;
  EXPECT_FALSE(QuicPacketParser::TryParse(GetParam().datagram, GetParam().short_id_length, h));
  EXPECT_EQ(h.PacketLength, 12345);  // the output is left alone
}

// Each row breaks one rule. "LongFixedBitClear" would be a complete Initial but for that bit, and
// "InitialLengthPastEnd" declares 5 bytes where 4 follow. "HandshakeHugeLength" declares 2^62 - 1
// bytes with one left, so the length must be compared with the room before it is narrowed or added
// to an offset.
INSTANTIATE_TEST_SUITE_P(
    Table, QuicPacketParserMalformed,
    ::testing::Values(MalformedCase{"Empty", {}, 8}, MalformedCase{"ShortFixedBitClear", Bytes(30, 0x00), 8},
                      MalformedCase{"ShortIdLengthZero", Bytes(30, 0x40), 0},
                      MalformedCase{"ShortIdLength21", Bytes(60, 0x40), 21},
                      MalformedCase{"LongSixBytes", Unhex("c00000000100"), 8},
                      MalformedCase{"DcidLength21", LongHeader(0xC0, 1, Bytes(21, 1), {}, Bytes(30, 0)), 8},
                      MalformedCase{"DcidPastEnd", Unhex("c0000000010801020304"), 8},
                      MalformedCase{"NoScidLengthByte", Unhex("c000000001020102"), 8},
                      MalformedCase{"ScidLength21", LongHeader(0xC0, 1, kD, Bytes(21, 1), Bytes(30, 0)), 8},
                      MalformedCase{"ScidPastEnd", Unhex("c00000000102010205aabb"), 8},
                      MalformedCase{"LongFixedBitClear", LongHeader(0x80, 1, kD, kS, Unhex("000400000000")), 8},
                      MalformedCase{"InitialNoTokenLength", LongHeader(0xC0, 1, kD, kS, {}), 8},
                      MalformedCase{"InitialTokenPastEnd", LongHeader(0xC0, 1, kD, kS, Unhex("05aabb")), 8},
                      MalformedCase{"InitialTruncatedTokenVarint", LongHeader(0xC0, 1, kD, kS, Unhex("40")), 8},
                      MalformedCase{"InitialNoLength", LongHeader(0xC0, 1, kD, kS, Unhex("00")), 8},
                      MalformedCase{"InitialTruncatedLengthVarint", LongHeader(0xC0, 1, kD, kS, Unhex("008000")), 8},
                      MalformedCase{"InitialLengthPastEnd", LongHeader(0xC0, 1, kD, kS, Unhex("0005aabbccdd")), 8},
                      MalformedCase{"HandshakeHugeLength", LongHeader(0xE0, 1, kD, kS, Unhex("ffffffffffffffff00")),
                                    8}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuicPacketParserTest, DestinationIdPeek) {
  QuicConnectionId id;
  bool initial = false;
  // Type bits 00 flag an Initial whatever the version or fixed bit.
  ASSERT_TRUE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("8000000002030a0b0c"), 8, id, initial));
  EXPECT_TRUE(initial);
  EXPECT_EQ(id.ToString(), "0a0b0c");
  // Six bytes that end after an empty destination ID. The full parse refuses this shape, as
  // "LongSixBytes" shows, but the peek needs nothing beyond the ID.
  ASSERT_TRUE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("e00000000100"), 8, id, initial));
  EXPECT_FALSE(initial);
  EXPECT_TRUE(id.IsEmpty());
  // In turn: cut inside the version, an ID of 3 with two bytes present, an ID length of 0x15 = 21,
  // and an empty datagram.
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("c0000000"), 8, id, initial));
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("c000000001030a0b"), 8, id, initial));
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("c00000000115"), 8, id, initial));
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId({}, 8, id, initial));
  // Short header: the receiver's ID length decides.
  initial = true;
  ASSERT_TRUE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("4001020304"), 4, id, initial));
  // `initial` was set to true beforehand, so this shows that the call clears it for a short
  // header.
  EXPECT_FALSE(initial);
  EXPECT_EQ(id.ToString(), "01020304");
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("40010203"), 4, id, initial));
  // Enough bytes are present in both calls; the ID lengths 0 and 21 are themselves refused, as in
  // the full parse.
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Unhex("4001020304"), 0, id, initial));
  EXPECT_FALSE(QuicPacketParser::TryReadDestinationConnectionId(Bytes(40, 0x40), 21, id, initial));
}

}  // namespace
}  // namespace morvane::quic
