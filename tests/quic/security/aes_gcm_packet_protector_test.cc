/*
 * Exercises AES-GCM packet protection between a client and a server, whose mirrored key sets let
 * one side open what the other seals. A packet goes through Encrypt with its header and number,
 * and then through the peer's TryDecrypt with the same header, number and tag. Header masks are
 * made separately from a 16-byte sample by a HeaderCipher. The tests also pin how refusals are
 * reported: opening returns false, while sealing with bad sizes or after disposal throws.
 */
#include "quic/security/aes_gcm_packet_protector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/errors.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

using vectors::Unhex;

class ProtectorPair : public ::testing::Test {
 protected:
  // The key sets must be declared before the protectors, since members are initialized in
  // declaration order and the protectors read them.
  QuicKeySet client_keys_ = vectors::ClientConnectionKeys();
  QuicKeySet server_keys_ = vectors::ServerConnectionKeys();
  AesGcmPacketProtector client_{client_keys_};
  AesGcmPacketProtector server_{server_keys_};
};

TEST(AesGcmPacketProtectorTest, NonceIsTheIvXoredWithTheBigEndianPacketNumber) {
  const Bytes iv = Unhex("000102030405060708090a0b");
  std::uint8_t nonce[12];
  AesGcmPacketProtector::BuildNonce(iv, 0, nonce);
  EXPECT_EQ(ToHex(nonce), "000102030405060708090a0b");
  AesGcmPacketProtector::BuildNonce(iv, 1, nonce);
  EXPECT_EQ(ToHex(nonce), "000102030405060708090a0a");
  // The packet number fills the last eight nonce bytes, so its top byte lands on byte 4: 04 ^ 01 =
  // 05. The first four IV bytes never change.
  AesGcmPacketProtector::BuildNonce(iv, std::uint64_t{1} << 56, nonce);
  EXPECT_EQ(ToHex(nonce), "000102030505060708090a0b");
  // Every number byte differs here, which would expose a wrong byte order: 04^01=05, 05^02=07, and
  // so on to 0b^08=03.
  AesGcmPacketProtector::BuildNonce(iv, 0x0102030405060708ULL, nonce);
  EXPECT_EQ(ToHex(nonce), "00010203050705030d0f0d03");
}

TEST_F(ProtectorPair, MirroredSetsOpenEachOthersPackets) {
  const Bytes header = Unhex("43aabbccdd00000007");
  const Bytes plain = Unhex("0102030405060708090a0b0c0d0e0f10111213");
  Bytes sealed(plain.size());
  std::uint8_t tag[16];
  client_.Encrypt(header, plain, 7, sealed, tag);
  EXPECT_NE(sealed, plain);
  Bytes opened(plain.size());
  ASSERT_TRUE(server_.TryDecrypt(header, sealed, 7, tag, opened));
  EXPECT_EQ(opened, plain);
  // The client cannot open what it sealed itself: its receive key is the server's.
  EXPECT_FALSE(client_.TryDecrypt(header, sealed, 7, tag, opened));

  // The header still ends in 07 although the number is 9: the nonce follows the number argument,
  // and the header is only authenticated as given.
  server_.Encrypt(header, plain, 9, sealed, tag);
  ASSERT_TRUE(client_.TryDecrypt(header, sealed, 9, tag, opened));
  EXPECT_EQ(opened, plain);
}

TEST_F(ProtectorPair, FailedOpenLeavesNoPlaintextBehind) {
  const Bytes header = Unhex("43aabbccdd00000001");
  const Bytes plain(64, 0x5A);
  Bytes sealed(plain.size());
  std::uint8_t tag[16];
  client_.Encrypt(header, plain, 1, sealed, tag);
  sealed[10] ^= 0x01;
  // Eight bytes longer than the ciphertext and filled with 0xEE, so that wiped bytes can be told
  // from untouched ones.
  Bytes opened(plain.size() + 8, 0xEE);
  EXPECT_FALSE(server_.TryDecrypt(header, sealed, 1, tag, opened));
  EXPECT_TRUE(std::all_of(opened.begin(), opened.begin() + 64, [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(opened[64], 0xEE);  // beyond the ciphertext length nothing is touched
  // Flipping the same bit again restores the ciphertext, so the next failure is due to the packet
  // number alone.
  sealed[10] ^= 0x01;
  EXPECT_FALSE(server_.TryDecrypt(header, sealed, 2, tag, opened));  // wrong packet number
  EXPECT_TRUE(server_.TryDecrypt(header, sealed, 1, tag, opened));
}

// Wrong sizes are treated differently by direction: TryDecrypt returns false, as for a packet that
// fails authentication, while Encrypt throws ArgumentError.
TEST_F(ProtectorPair, RefusesShortTagOrDestination) {
  const Bytes header = Unhex("43");
  const Bytes plain(20, 1);
  Bytes sealed(20);
  std::uint8_t tag[16];
  client_.Encrypt(header, plain, 3, sealed, tag);
  Bytes small(19);
  EXPECT_FALSE(server_.TryDecrypt(header, sealed, 3, tag, small));
  Bytes opened(20);
  EXPECT_FALSE(server_.TryDecrypt(header, sealed, 3, ByteSpan(tag, 15), opened));
  EXPECT_TRUE(server_.TryDecrypt(header, sealed, 3, tag, opened));
  EXPECT_THROW(client_.Encrypt(header, plain, 3, small, tag), ArgumentError);
  EXPECT_THROW(client_.Encrypt(header, plain, 3, sealed, MutableByteSpan(tag, 15)), ArgumentError);
}

TEST_F(ProtectorPair, EncryptsInPlaceAndEmptyPayloads) {
  const Bytes header = Unhex("43010203");
  Bytes data = Unhex("00112233445566778899");
  const Bytes original = data;
  std::uint8_t tag[16];
  // Input and output are the same buffer, which both directions must support.
  client_.Encrypt(header, data, 5, data, tag);
  ASSERT_TRUE(server_.TryDecrypt(header, data, 5, tag, data));
  EXPECT_EQ(data, original);
  // With no payload the tag still authenticates the header, so flipping one tag bit must make
  // opening fail.
  client_.Encrypt(header, {}, 6, {}, tag);
  EXPECT_TRUE(server_.TryDecrypt(header, {}, 6, tag, {}));
  tag[0] ^= 1;
  EXPECT_FALSE(server_.TryDecrypt(header, {}, 6, tag, {}));
}

TEST(AesGcmPacketProtectorTest, Rfc9001HeaderProtectionSample) {
  AesGcmPacketProtector::HeaderCipher cipher(Unhex(vectors::kRfc9001ClientHeaderKey));
  std::uint8_t mask[5];
  cipher.CreateMask(Unhex(vectors::kRfc9001Sample), mask);
  EXPECT_EQ(ToHex(mask), vectors::kRfc9001Mask);
  EXPECT_EQ(ToHex(mask), "437b9aec36");  // as printed in RFC 9001 appendix A.2
}

TEST_F(ProtectorPair, HeaderMaskUsesTheDirectionAsked) {
  const Bytes sample = Unhex("d1b1c98dd7689fb8ec11d242b123dc9b");
  std::uint8_t send[5], receive[5], peer[5];
  ASSERT_TRUE(client_.TryCreateHeaderMask(sample, send, true));
  ASSERT_TRUE(client_.TryCreateHeaderMask(sample, receive, false));
  ASSERT_TRUE(server_.TryCreateHeaderMask(sample, peer, false));
  // The last argument picks the send key when true and the receive key when false, so the client's
  // send mask equals the server's receive mask.
  EXPECT_EQ(ToHex(send), ToHex(peer));
  EXPECT_NE(ToHex(send), ToHex(receive));
  std::uint8_t four[4];
  // A sample under 16 bytes or a mask under 5 gives false, not an exception.
  EXPECT_FALSE(client_.TryCreateHeaderMask(ByteSpan(sample.data(), 15), send, true));
  EXPECT_FALSE(client_.TryCreateHeaderMask(sample, four, true));
}

TEST_F(ProtectorPair, DisposedProtectorRefusesWork) {
  client_.Dispose();
  // Disposing twice must be harmless.
  client_.Dispose();
  const Bytes header = Unhex("43");
  std::uint8_t out[16], tag[16] = {};
  EXPECT_THROW(client_.Encrypt(header, Bytes(4, 1), 1, MutableByteSpan(out, 4), tag), ObjectDisposedError);
  EXPECT_FALSE(client_.TryDecrypt(header, ByteSpan(out, 4), 1, tag, out));
  const Bytes sample(16, 1);
  EXPECT_THROW(client_.TryCreateHeaderMask(sample, out, true), ObjectDisposedError);
  // A short sample is refused before the cipher is reached.
  EXPECT_FALSE(client_.TryCreateHeaderMask(ByteSpan(sample.data(), 15), out, true));
}

TEST(AesGcmPacketProtectorTest, HeaderCipherChecksItsInputs) {
  // AES keys are 16, 24 or 32 bytes long, so 20 is refused at construction.
  EXPECT_THROW(AesGcmPacketProtector::HeaderCipher(Bytes(20, 1)), ArgumentError);
  AesGcmPacketProtector::HeaderCipher cipher(Bytes(32, 1));
  std::uint8_t mask[5];
  EXPECT_THROW(cipher.CreateMask(Bytes(15, 0), mask), ArgumentOutOfRangeError);
  cipher.Dispose();
  cipher.Dispose();
  EXPECT_THROW(cipher.CreateMask(Bytes(16, 0), mask), ObjectDisposedError);
}

TEST(AesGcmPacketProtectorTest, RefusesKeySetsItCannotUse) {
  // Only the 5-byte entry is out of line; the error must still name the constructor's own
  // parameter, keys.
  QuicKeySet odd_hp(Bytes(16, 1), Bytes(16, 2), Bytes(12, 3), Bytes(12, 4), Bytes(5, 5), Bytes(16, 6));
  try {
    AesGcmPacketProtector p(odd_hp);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "keys");
  }
  QuicKeySet disposed = vectors::ClientConnectionKeys();
  disposed.Dispose();
  try {
    AesGcmPacketProtector p(disposed);
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.ParamName(), "keys");
    // Pinning the text means a disposed set has to be caught by the IV length check, ahead of any
    // other error.
    EXPECT_STREQ(e.what(), "QUIC IV must contain 12 bytes");
  }
}

TEST(AesGcmPacketProtectorTest, KeySetMayBeDisposedAfterConstruction) {
  QuicKeySet client_keys = vectors::ClientConnectionKeys();
  QuicKeySet server_keys = vectors::ServerConnectionKeys();
  AesGcmPacketProtector client(client_keys);
  AesGcmPacketProtector server(server_keys);
  // The protectors must hold their own key state by now, because sealing and opening below happen
  // after both sets are gone.
  client_keys.Dispose();
  server_keys.Dispose();
  const Bytes plain(33, 9);
  Bytes sealed(33), opened(33);
  std::uint8_t tag[16];
  client.Encrypt({}, plain, 77, sealed, tag);
  EXPECT_TRUE(server.TryDecrypt({}, sealed, 77, tag, opened));
  EXPECT_EQ(opened, plain);
}

// A mask racing the cipher's disposal either completes or reports the
// disposal; it never uses a released cipher.
TEST(AesGcmPacketProtectorTest, MaskRacingDisposalIsSafe) {
  // Repeated because the threads are not synchronized: disposal may land before, during or after
  // the 200 masks.
  for (int round = 0; round < 50; ++round) {
    AesGcmPacketProtector::HeaderCipher cipher(Unhex(vectors::kRfc9001ClientHeaderKey));
    const Bytes sample = Unhex(vectors::kRfc9001Sample);
    std::atomic<int> wrong{0};
    std::thread worker([&] {
      std::uint8_t mask[5];
      for (int i = 0; i < 200; ++i) {
        try {
          cipher.CreateMask(sample, mask);
          // A mask that was returned must be the right one; a half-finished result counts as
          // wrong. Any other exception would escape the thread and end the program.
          if (ToHex(mask) != vectors::kRfc9001Mask) wrong++;
        } catch (const ObjectDisposedError&) {
          return;
        }
      }
    });
    cipher.Dispose();
    // The worker holds references to cipher, sample and wrong, so it must be joined before they go
    // out of scope.
    worker.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
}  // namespace morvane::quic
