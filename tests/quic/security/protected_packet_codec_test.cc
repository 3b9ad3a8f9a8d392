/*
 * Tests sealing and opening of QUIC Initial and 1-RTT packets, from exact reference bytes to
 * damaged input. The encoders lay out the header, append a four-byte packet number, encrypt the
 * payload with a 16-byte tag and then mask part of the header; TryDecode reverses this with the
 * receiver's protector, its own ID length and the packet number it expects. Bad input makes
 * TryDecode return false, while misuse on the sending side throws. The tests share one plaintext
 * buffer, which each successful decode overwrites, so its contents must be checked before the next
 * call.
 */
#include "quic/security/protected_packet_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/errors.h"
#include "quic/protocol/quic_var_int.h"
#include "quic/security/connection_key_derivation.h"
#include "quic/security/pre_shared_key_provider.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

using vectors::Unhex;

// Takes an owned copy, so the bytes no longer depend on the pooled buffer of the datagram.
Bytes Copy(const PooledDatagram& d) { return Bytes(d.Memory().begin(), d.Memory().end()); }

// Client and server protectors over the reference vectors' keys.
class CodecTest : public ::testing::Test, protected vectors::VectorConnectionEnds {
 protected:
  // Larger than any payload in these tests, the biggest being 40000 bytes, so a refusal is never
  // due to lack of room unless a test passes its own smaller buffer.
  Bytes plaintext_ = Bytes(70000);

  // Decodes as the server and reports only acceptance; header, number and length are dropped. The
  // ID length has to be supplied because a short header carries the destination ID without a
  // length. expected is the packet number from which the upper bits of the truncated one are
  // restored.
  bool ServerDecodes(ByteSpan datagram, std::uint64_t expected = 0) {
    QuicPacketHeader header;
    std::uint64_t pn = 0;
    int length = 0;
    return ProtectedPacketCodec::TryDecode(datagram, server_id_.Length(), server_, expected, plaintext_, header, pn,
                                           length);
  }
};

TEST_F(CodecTest, SealedPacketsMatchTheReference) {
  // The destination ID comes first, then the sender's own. The last argument is a minimum datagram
  // size, which is reached by padding the plaintext before it is sealed.
  PooledDatagram initial =
      ProtectedPacketCodec::EncodeInitial(server_id_, client_id_, vectors::kInitialPacketNumber,
                                          Unhex(vectors::kInitialPlaintext), client_, vectors::kInitialMinimumSize);
  EXPECT_EQ(ToHex(initial.Memory()), vectors::kInitialPacket);

  PooledDatagram one_rtt = ProtectedPacketCodec::EncodeOneRtt(server_id_, vectors::kOneRttPacketNumber,
                                                              Unhex(vectors::kOneRttPlaintext), client_);
  EXPECT_EQ(ToHex(one_rtt.Memory()), vectors::kOneRttPacket);

  // The reverse direction: the packet is addressed to the client's ID and sealed with the server's
  // protector. A short header names no source ID.
  PooledDatagram reply = ProtectedPacketCodec::EncodeOneRtt(client_id_, vectors::kReplyPacketNumber,
                                                            Unhex(vectors::kReplyPlaintext), server_);
  EXPECT_EQ(ToHex(reply.Memory()), vectors::kReplyPacket);
}

TEST_F(CodecTest, ReferencePacketsDecode) {
  QuicPacketHeader header;
  std::uint64_t pn = 99;
  int length = 0;
  const Bytes initial = Unhex(vectors::kInitialPacket);
  ASSERT_TRUE(ProtectedPacketCodec::TryDecode(initial, 12, server_, 0, plaintext_, header, pn, length));
  EXPECT_EQ(header.Type, QuicPacketType::Initial);
  EXPECT_EQ(header.DestinationConnectionId, server_id_);
  EXPECT_EQ(header.SourceConnectionId, client_id_);
  EXPECT_EQ(header.PacketLength, 1200);
  EXPECT_EQ(pn, vectors::kInitialPacketNumber);
  const Bytes expected_plain = Unhex(vectors::kInitialPlaintext);
  // The header takes 30 bytes: 1 first byte, 4 version, 1 + 12 destination ID, 1 + 8 source ID, 1
  // token length and 2 Length. The packet number and tag take 4 + 16 = 20, which leaves 1150.
  ASSERT_EQ(length, 1200 - 30 - 20);
  EXPECT_TRUE(std::equal(expected_plain.begin(), expected_plain.end(), plaintext_.begin()));
  // Padding is not stripped: it is counted in length and follows the real payload as zero bytes,
  // which QUIC reads as PADDING frames.
  EXPECT_TRUE(std::all_of(plaintext_.begin() + static_cast<long>(expected_plain.size()), plaintext_.begin() + length,
                          [](std::uint8_t b) { return b == 0; }));

  const Bytes one_rtt = Unhex(vectors::kOneRttPacket);
  ASSERT_TRUE(ProtectedPacketCodec::TryDecode(one_rtt, 12, server_, vectors::kOneRttExpectedPacketNumber, plaintext_,
                                              header, pn, length));
  EXPECT_EQ(header.Type, QuicPacketType::OneRtt);
  EXPECT_EQ(pn, vectors::kOneRttPacketNumber);
  EXPECT_EQ(ToHex(ByteSpan(plaintext_.data(), static_cast<std::size_t>(length))), vectors::kOneRttPlaintext);
  // The same bytes against an expected number 2^32 lower give another
  // packet number, hence another nonce: refused.
  EXPECT_FALSE(ProtectedPacketCodec::TryDecode(one_rtt, 12, server_, 3, plaintext_, header, pn, length));

  const Bytes reply = Unhex(vectors::kReplyPacket);
  // The ID length is now 8, because the receiver is the client and its ID is shorter than the
  // server's 12 bytes.
  ASSERT_TRUE(ProtectedPacketCodec::TryDecode(reply, 8, client_, 0, plaintext_, header, pn, length));
  EXPECT_EQ(ToHex(ByteSpan(plaintext_.data(), static_cast<std::size_t>(length))), vectors::kReplyPlaintext);
}

TEST_F(CodecTest, InitialLayoutAndPadding) {
  const QuicConnectionId d = QuicConnectionId::CreateRandom(12);
  const QuicConnectionId s = QuicConnectionId::CreateRandom(12);
  PooledDatagram padded = ProtectedPacketCodec::EncodeInitial(d, s, 0, Bytes(40, 1), client_, 1200);
  ASSERT_EQ(padded.Length(), 1200u);
  const Bytes bytes = Copy(padded);
  EXPECT_EQ(bytes[0] & 0xF0, 0xC0);  // only the low four bits are masked
  // Bytes 1 to 4 hold the QUIC version, which header protection leaves readable.
  EXPECT_EQ(ToHex(ByteSpan(bytes.data() + 1, 4)), "00000001");
  // With 12-byte IDs the destination length is at 5 and its ID at 6 to 17, the source length at 18
  // and its ID at 19 to 30. The token length follows at 31 and the Length field at 32.
  EXPECT_EQ(bytes[5], 12);
  EXPECT_EQ(bytes[18], 12);
  EXPECT_EQ(bytes[31], 0);                                   // no token
  // The top two bits of a QUIC variable-length integer give its size, 01 meaning two bytes: 0x448e
  // is 0x4000 + 1166. It counts all that follows the field, and 34 + 1166 = 1200.
  EXPECT_EQ(ToHex(ByteSpan(bytes.data() + 32, 2)), "448e");  // Length 1166 = 4 + 1146 + 16

  // The minimum is a floor, not a cap. A payload that already fills it gets no padding: 34 header
  // bytes + 4 + 1200 + 16 = 1254.
  PooledDatagram unpadded = ProtectedPacketCodec::EncodeInitial(d, s, 0, Bytes(1200, 1), client_, 1200);
  EXPECT_EQ(unpadded.Length(), 30u + 24u + 1200u);

  // Below 44 padded bytes the Length field takes one byte.
  PooledDatagram tiny = ProtectedPacketCodec::EncodeInitial(d, s, 0, Bytes(10, 1), client_, 0);
  // With a minimum of 0 nothing is padded. Length is 4 + 10 + 16 = 30, which is below 64 and so
  // fits in one byte.
  EXPECT_EQ(tiny.Length(), 8u + 24u + 1u + 4u + 10u + 16u);
}

// From 16364 padded bytes on the Length field takes four bytes; the buffer
// is rented for the real size (ASan reports any write past it).
TEST_F(CodecTest, LargeInitialGetsItsFourByteLengthField) {
  const QuicConnectionId d = QuicConnectionId::CreateRandom(12);
  const QuicConnectionId s = QuicConnectionId::CreateRandom(12);
  // A two-byte Length holds at most 16383. 16363 + 20 reaches exactly that, while 16364 + 20 =
  // 16384 is the first value to need four bytes.
  for (std::size_t size : {16363u, 16364u, 16365u, 40000u}) {
    Bytes plain(size);
    // The pattern differs from byte to byte, so a payload written at the wrong offset, for
    // instance two bytes off after the Length field grew, would not compare equal.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
    PooledDatagram packet = ProtectedPacketCodec::EncodeInitial(d, s, 5, plain, client_, 1200);
    const std::size_t v = QuicVarInt::EncodedLength(size + 20);
    EXPECT_EQ(packet.Length(), 8u + 24u + v + 4u + size + 16u) << size;
    QuicPacketHeader header;
    std::uint64_t pn = 0;
    int length = 0;
    ASSERT_TRUE(ProtectedPacketCodec::TryDecode(packet.Memory(), 12, server_, 5, plaintext_, header, pn, length));
    ASSERT_EQ(static_cast<std::size_t>(length), size);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), plaintext_.begin()));
  }
  // The padding target itself can call for a four-byte Length field.
  PooledDatagram big = ProtectedPacketCodec::EncodeInitial(d, s, 5, Bytes(3, 3), client_, 20000);
  // The padding is sized as if Length took two bytes: 20000 - 54 = 19946. Adding 20 gives 19966,
  // which needs four bytes, so the packet ends two bytes beyond the target.
  EXPECT_EQ(big.Length(), 20002u);
  EXPECT_TRUE(ServerDecodes(big.Memory(), 5));
}

TEST_F(CodecTest, OneRttLayout) {
  const QuicConnectionId d = QuicConnectionId::CreateRandom(12);
  PooledDatagram packet = ProtectedPacketCodec::EncodeOneRtt(d, 1, Bytes{0x01}, client_);
  // 1 first byte + 12 ID + 4 packet number + 1 payload + 16 tag.
  ASSERT_EQ(packet.Length(), 34u);
  EXPECT_EQ(packet.Memory()[0] & 0xE0, 0x40);  // short, fixed bit, spin 0; low five bits masked
  EXPECT_TRUE(std::equal(d.Bytes().begin(), d.Bytes().end(), packet.Memory().begin() + 1));
}

TEST_F(CodecTest, MirroredKeySetsFromTheProviderRoundTrip) {
  PreSharedKeyProvider provider(Bytes(32, 0x42));
  auto client_hs = provider.CreateHandshake(false);
  auto server_hs = provider.CreateHandshake(true);
  // Unequal ID lengths, 8 for the client and 16 for the server, make a mix-up of the two ends
  // visible: each receiver below must pass the length of its own ID.
  const QuicConnectionId a = QuicConnectionId::CreateRandom(8);
  const QuicConnectionId b = QuicConnectionId::CreateRandom(16);
  QuicKeySet ck = ConnectionKeyDerivation::Derive(*client_hs->ApplicationKeys(), a, b, false);
  QuicKeySet sk = ConnectionKeyDerivation::Derive(*server_hs->ApplicationKeys(), b, a, true);
  // Right secret and role, but the IDs in the wrong order. This stands for a peer that derived its
  // keys for another connection.
  QuicKeySet swapped = ConnectionKeyDerivation::Derive(*server_hs->ApplicationKeys(), a, b, true);
  AesGcmPacketProtector client(ck), server(sk), wrong(swapped);

  // The fixed seed makes every run use the same sizes, contents and packet numbers, so a failure
  // can be repeated.
  std::mt19937 random(1234);
  QuicPacketHeader header;
  std::uint64_t pn = 0;
  int length = 0;
  for (int i = 0; i < 200; ++i) {
    // Sizes run from 0 to 1399, so an empty payload is possible. Even then the packet has a full
    // header-protection sample, since the 16-byte tag follows the four-byte number.
    Bytes plain(random() % 1400);
    for (auto& byte : plain) byte = static_cast<std::uint8_t>(random());
    // A 32-bit random value shifted by 20 stays below 2^52, well inside the 62-bit limit, yet
    // usually exceeds 32 bits. The receiver must then restore the upper part from the expected
    // number.
    const std::uint64_t number = (std::uint64_t{random()} << 20) + static_cast<std::uint64_t>(i);
    const bool initial = i % 3 == 0;
    PooledDatagram to_server = initial ? ProtectedPacketCodec::EncodeInitial(b, a, number, plain, client, 1200)
                                       : ProtectedPacketCodec::EncodeOneRtt(b, number, plain, client);
    ASSERT_TRUE(
        ProtectedPacketCodec::TryDecode(to_server.Memory(), 16, server, number, plaintext_, header, pn, length));
    EXPECT_EQ(pn, number);
    // Not an equality, because an Initial is padded up to 1200 bytes and the padding counts
    // towards length. Only the leading part is compared.
    ASSERT_GE(static_cast<std::size_t>(length), plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), plaintext_.begin()));
    EXPECT_FALSE(
        ProtectedPacketCodec::TryDecode(to_server.Memory(), 16, wrong, number, plaintext_, header, pn, length));
    // The sender cannot open its own packet: its receive key belongs to the other direction.
    EXPECT_FALSE(
        ProtectedPacketCodec::TryDecode(to_server.Memory(), 16, client, number, plaintext_, header, pn, length));

    PooledDatagram to_client = ProtectedPacketCodec::EncodeOneRtt(a, number, plain, server);
    // Expecting number + 1 is the case of a packet that arrives just behind the next expected
    // number, and it must still resolve to the original value.
    ASSERT_TRUE(
        ProtectedPacketCodec::TryDecode(to_client.Memory(), 8, client, number + 1, plaintext_, header, pn, length));
    EXPECT_EQ(static_cast<std::size_t>(length), plain.size());
  }
}

TEST_F(CodecTest, EveryFlippedByteIsRefused) {
  const Bytes packets[] = {Unhex(vectors::kInitialPacket), Unhex(vectors::kOneRttPacket)};
  for (const Bytes& original : packets) {
    // The array does not say which expected number belongs to which packet, so either may succeed
    // here. This shows that the untouched bytes are accepted before the damaged ones are tried.
    ASSERT_TRUE(ServerDecodes(original, vectors::kOneRttExpectedPacketNumber) || ServerDecodes(original, 0));
    for (std::size_t i = 0; i < original.size(); ++i) {
      // The lowest and the highest bit of each byte. In the first byte they fall on a masked bit
      // and on the bit that separates long from short headers.
      for (std::uint8_t bit : {0x01, 0x80}) {
        Bytes tampered = original;
        tampered[i] ^= bit;
        // Both expected numbers are tried, because a refusal under the wrong one would say nothing
        // about the flipped bit.
        EXPECT_FALSE(ServerDecodes(tampered, 0)) << "byte " << i;
        EXPECT_FALSE(ServerDecodes(tampered, vectors::kOneRttExpectedPacketNumber)) << "byte " << i;
      }
    }
  }
}

TEST_F(CodecTest, EveryTruncationIsRefused) {
  const Bytes packets[] = {Unhex(vectors::kInitialPacket), Unhex(vectors::kOneRttPacket)};
  for (const Bytes& original : packets) {
    for (std::size_t n = 0; n < original.size(); ++n) {
      // A right-sized heap copy, so ASan sees any read past the end.
      std::unique_ptr<std::uint8_t[]> cut(new std::uint8_t[n > 0 ? n : 1]);
      // For n = 0 nothing is copied and the decoder gets an empty span. A cut Initial is shorter
      // than its Length field claims; a 1-RTT packet has no such field, so a cut one is either too
      // short or fails its tag.
      std::copy_n(original.begin(), n, cut.get());
      EXPECT_FALSE(ServerDecodes(ByteSpan(cut.get(), n), vectors::kOneRttExpectedPacketNumber)) << n;
      EXPECT_FALSE(ServerDecodes(ByteSpan(cut.get(), n), 0)) << n;
    }
  }
}

TEST_F(CodecTest, OnlyTheFirstPacketOfADatagramIsDecoded) {
  Bytes datagram = Unhex(vectors::kInitialPacket);
  const Bytes second = Unhex(vectors::kOneRttPacket);
  datagram.insert(datagram.end(), second.begin(), second.end());
  QuicPacketHeader header;
  std::uint64_t pn = 0;
  int length = 0;
  ASSERT_TRUE(ProtectedPacketCodec::TryDecode(datagram, 12, server_, 0, plaintext_, header, pn, length));
  EXPECT_EQ(header.Type, QuicPacketType::Initial);
  // The Length field ends the Initial, so the bytes after it are neither decrypted nor treated as
  // an error. PacketLength is also the offset at which the next packet starts.
  EXPECT_EQ(header.PacketLength, 1200);
  EXPECT_EQ(length, 1150);
}

TEST_F(CodecTest, RefusesAShortPlaintextBufferOrPayload) {
  const Bytes one_rtt = Unhex(vectors::kOneRttPacket);
  // The overhead is the 12-byte ID plus 21: 1 first byte, 4 packet number and 16 tag.
  const std::size_t needed = one_rtt.size() - 12 - 21;
  Bytes small(needed - 1);
  QuicPacketHeader header;
  std::uint64_t pn = 0;
  int length = 0;
  EXPECT_FALSE(ProtectedPacketCodec::TryDecode(one_rtt, 12, server_, vectors::kOneRttExpectedPacketNumber, small,
                                               header, pn, length));
  // A buffer of exactly the plaintext size is enough, with no spare room for the tag.
  Bytes exact(needed);
  EXPECT_TRUE(ProtectedPacketCodec::TryDecode(one_rtt, 12, server_, vectors::kOneRttExpectedPacketNumber, exact, header,
                                              pn, length));
  // A long header whose Length leaves under 20 bytes for number and tag.
  Bytes tiny = Unhex("c3000000010000001300");
  // The Length byte 0x13 is 19, one less than the number and tag need. The added zeros make the
  // datagram longer than the packet it announces, so it cannot be refused merely as cut short.
  tiny.resize(tiny.size() + 19 + 16, 0);
  EXPECT_FALSE(ServerDecodes(tiny));
}

TEST_F(CodecTest, DisposedProtectorDropsThePacket) {
  const Bytes one_rtt = Unhex(vectors::kOneRttPacket);
  server_.Dispose();
  // A disposed protector counts as an undecodable packet on the receiving side, whereas sealing
  // with it throws.
  EXPECT_FALSE(ServerDecodes(one_rtt, vectors::kOneRttExpectedPacketNumber));
  EXPECT_THROW(ProtectedPacketCodec::EncodeOneRtt(client_id_, 1, Bytes(3, 1), server_), ObjectDisposedError);
}

TEST_F(CodecTest, HeaderProtectionNeedsAWholeSample) {
  // 1 first byte + 8 ID + 4 packet number + 15, one byte short of a sample. The number starts at
  // offset 9, and the 16-byte sample starts four bytes later, at 13.
  Bytes packet(1 + 8 + 4 + 15, 0x40);
  try {
    ProtectedPacketCodec::ApplyHeaderProtection(packet, 9, false, client_);
    FAIL();
  } catch (const InvalidOperationError& e) {
    EXPECT_STREQ(e.what(), "A protected packet must provide a complete header-protection sample.");
  }
  packet.push_back(0);
  const Bytes before = packet;
  ProtectedPacketCodec::ApplyHeaderProtection(packet, 9, false, client_);
  EXPECT_EQ((packet[0] ^ before[0]) & 0xE0, 0);  // short header: low five bits only
  EXPECT_TRUE(std::equal(before.begin() + 1, before.begin() + 9, packet.begin() + 1));
  // The sample itself must stay unchanged, since the mask is computed from it: only then can a
  // receiver work out the same mask and remove it. Between the ID and the sample, only bytes 9 to
  // 12, the packet number, may change.
  EXPECT_TRUE(std::equal(before.begin() + 13, before.end(), packet.begin() + 13));
  // Applying it again with the same key restores the header.
  ProtectedPacketCodec::ApplyHeaderProtection(packet, 9, false, client_);
  EXPECT_EQ(packet, before);
}

// truncated holds the low 32 bits as sent, expected is the number the receiver waits for, and
// result is the full number, whose low 32 bits equal truncated.
struct PacketNumberCase {
  std::uint32_t truncated;
  std::uint64_t expected;
  std::uint64_t result;
};

TEST(ProtectedPacketCodecTest, DecodePacketNumber) {
  constexpr std::uint64_t k31 = std::uint64_t{1} << 31;
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  constexpr std::uint64_t k33 = std::uint64_t{1} << 33;
  constexpr std::uint64_t k62 = std::uint64_t{1} << 62;
  // The first candidate joins the upper bits of expected to truncated and moves by 2^32 if another
  // window is nearer. For 3 against 2^32 - 16 the candidate 3 is far behind, so a window is added:
  // 2^32 + 3. For 2^32 - 16 against 2^32 + 10 it is far ahead, so one is taken away. At a distance
  // of exactly 2^31 the higher number wins.
  const PacketNumberCase cases[] = {
      {5, 0, 5},
      {static_cast<std::uint32_t>(k32 - 16), k32 + 10, k32 - 16},
      {3, k32 - 16, k32 + 3},
      {0xFFFFFFFFu, 0, k32 - 1},                                  // nothing below zero
      {0x12345678u, 0x12345679u, 0x12345678u},                    // just behind
      {static_cast<std::uint32_t>(k31), k33, k33 + k31},          // exactly 2^31 ahead: kept
      {static_cast<std::uint32_t>(k31 + 1), k33, k32 + k31 + 1},  // 2^31 + 1 ahead: a window lower
      {10, k32 + k31 + 10, k33 + 10},                             // exactly 2^31 behind: a window higher
      {11, k32 + k31 + 10, k32 + 11},                             // 2^31 - 1 behind: kept
      {0, k31, k32},
      {0, k62 - 1, k62 - k32},  // never past the packet-number limit
      {0xFFFFFFFFu, k62 - 1, k62 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProtectedPacketCodec::DecodePacketNumber(c.truncated, c.expected), c.result)
        << c.truncated << " against " << c.expected;
  }
  // Any input is defined, even beyond the packet-number range.
  EXPECT_EQ(ProtectedPacketCodec::DecodePacketNumber(7, ~std::uint64_t{0}), ~std::uint64_t{0} - 0xFFFFFFFFu + 7);
}

}  // namespace
}  // namespace morvane::quic
