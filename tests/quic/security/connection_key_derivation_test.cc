/*
 * Checks the key expansion and the derivation of per-connection QUIC keys, mostly against
 * reference vectors. A PreSharedKeyProvider turns one secret into a client and a server handshake;
 * their key sets go into Derive with two connection IDs and a role flag, and the results are
 * compared as hex. Derive takes the caller's own ID first and the peer's second, so the two ends
 * pass the same pair in opposite order. The remaining tests pin the output limit of Expand, the
 * effect of the ID order and the sizes of the derived keys.
 */
#include "quic/security/connection_key_derivation.h"

#include <gtest/gtest.h>

#include "common/errors.h"
#include "quic/security/pre_shared_key_provider.h"
#include "tests/quic/vectors/vector_key_sets.h"

namespace morvane::quic {
namespace {

using vectors::Unhex;

// The strings come in the order of the QuicKeySet constructor: key, IV, header key, each as send
// then receive. All six have the same type, so two swapped arguments still compile and show up
// only as a mismatch here.
void ExpectKeySet(const QuicKeySet& keys, std::string_view send_key, std::string_view receive_key,
                  std::string_view send_iv, std::string_view receive_iv, std::string_view send_hp,
                  std::string_view receive_hp) {
  EXPECT_EQ(ToHex(keys.SendKey()), send_key);
  EXPECT_EQ(ToHex(keys.ReceiveKey()), receive_key);
  EXPECT_EQ(ToHex(keys.SendIv()), send_iv);
  EXPECT_EQ(ToHex(keys.ReceiveIv()), receive_iv);
  EXPECT_EQ(ToHex(keys.SendHeaderKey()), send_hp);
  EXPECT_EQ(ToHex(keys.ReceiveHeaderKey()), receive_hp);
}

TEST(ConnectionKeyDerivationTest, ExpandMatchesReference) {
  SecretBytes out = ConnectionKeyDerivation::Expand(Unhex(vectors::kExpandKey), Unhex(vectors::kExpandContext),
                                                    vectors::kExpandLabel, vectors::kExpandLength);
  EXPECT_EQ(ToHex(out.span()), vectors::kExpandOutput);
  // A shorter request must give a prefix of the longer output, so the requested length may not
  // influence the bytes. Five bytes are ten hex digits, hence substr(0, 10).
  SecretBytes first5 = ConnectionKeyDerivation::Expand(Unhex(vectors::kExpandKey), Unhex(vectors::kExpandContext),
                                                       vectors::kExpandLabel, 5);
  EXPECT_EQ(ToHex(first5.span()), vectors::kExpandOutput.substr(0, 10));
}

TEST(ConnectionKeyDerivationTest, ExpandRefusesMoreThan32Bytes) {
  try {
    // 33 is the first refused length. If nothing is thrown, FAIL() ends the test; an exception of
    // another type passes the handler and is reported by gtest as a failure.
    ConnectionKeyDerivation::Expand(Unhex(vectors::kExpandKey), {}, "conn iv", 33);
    FAIL();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "length");
  }
}

// Both roles are compared with their own vectors, not only with each other: two ends that agree on
// the same wrong keys would still mirror each other.
TEST(ConnectionKeyDerivationTest, HandshakeKeysMatchReference) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  auto client = provider.CreateHandshake(false);
  auto server = provider.CreateHandshake(true);
  ExpectKeySet(*client->ApplicationKeys(), vectors::kClientHandshakeSendKey, vectors::kClientHandshakeReceiveKey,
               vectors::kClientHandshakeSendIv, vectors::kClientHandshakeReceiveIv,
               vectors::kClientHandshakeSendHeaderKey, vectors::kClientHandshakeReceiveHeaderKey);
  ExpectKeySet(*server->ApplicationKeys(), vectors::kServerHandshakeSendKey, vectors::kServerHandshakeReceiveKey,
               vectors::kServerHandshakeSendIv, vectors::kServerHandshakeReceiveIv,
               vectors::kServerHandshakeSendHeaderKey, vectors::kServerHandshakeReceiveHeaderKey);
}

TEST(ConnectionKeyDerivationTest, ConnectionKeysMatchReferenceOnBothSides) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  auto client_hs = provider.CreateHandshake(false);
  auto server_hs = provider.CreateHandshake(true);
  const QuicConnectionId a = vectors::UnhexId(vectors::kClientConnectionId);
  const QuicConnectionId b = vectors::UnhexId(vectors::kServerConnectionId);

  // Each end names its own ID first: the client passes a, b with false, the server b, a with true.
  // Both calls therefore describe the same connection.
  QuicKeySet client = ConnectionKeyDerivation::Derive(*client_hs->ApplicationKeys(), a, b, false);
  QuicKeySet server = ConnectionKeyDerivation::Derive(*server_hs->ApplicationKeys(), b, a, true);
  ExpectKeySet(client, vectors::kClientConnectionSendKey, vectors::kClientConnectionReceiveKey,
               vectors::kClientConnectionSendIv, vectors::kClientConnectionReceiveIv,
               vectors::kClientConnectionSendHeaderKey, vectors::kClientConnectionReceiveHeaderKey);
  ExpectKeySet(server, vectors::kServerConnectionSendKey, vectors::kServerConnectionReceiveKey,
               vectors::kServerConnectionSendIv, vectors::kServerConnectionReceiveIv,
               vectors::kServerConnectionSendHeaderKey, vectors::kServerConnectionReceiveHeaderKey);
}

TEST(ConnectionKeyDerivationTest, SwappedIdsGiveOtherKeys) {
  PreSharedKeyProvider provider(Unhex(vectors::kSecret));
  auto client_hs = provider.CreateHandshake(false);
  const QuicConnectionId a = vectors::UnhexId(vectors::kClientConnectionId);
  const QuicConnectionId b = vectors::UnhexId(vectors::kServerConnectionId);
  QuicKeySet right = ConnectionKeyDerivation::Derive(*client_hs->ApplicationKeys(), a, b, false);
  // Only the ID order differs from the call above. The role flag stays false, so b now stands in
  // the client's place and the send key, IV and header key must all change.
  QuicKeySet swapped = ConnectionKeyDerivation::Derive(*client_hs->ApplicationKeys(), b, a, false);
  EXPECT_NE(ToHex(right.SendKey()), ToHex(swapped.SendKey()));
  EXPECT_NE(ToHex(right.SendIv()), ToHex(swapped.SendIv()));
  EXPECT_NE(ToHex(right.SendHeaderKey()), ToHex(swapped.SendHeaderKey()));
  // The same IDs seen from the server side (is_server) give the client's context.
  QuicKeySet as_server_view = ConnectionKeyDerivation::Derive(*client_hs->ApplicationKeys(), b, a, true);
  // Reversing the IDs and the flag together cancels out. Both calls start from client_hs, so the
  // flag settles only which ID counts as the client's; it does not exchange the send and receive
  // keys.
  EXPECT_EQ(ToHex(right.SendKey()), ToHex(as_server_view.SendKey()));
}

TEST(ConnectionKeyDerivationTest, KeepsTheHandshakeKeySizes) {
  // The header keys have different lengths, 24 and 16, so a derivation that used one size for both
  // directions would fail below. The 32-byte AES keys sit exactly at the largest output that
  // Expand allows.
  QuicKeySet hs(Bytes(32, 1), Bytes(32, 2), Bytes(12, 3), Bytes(12, 4), Bytes(24, 5), Bytes(16, 6));
  // A default-constructed ID is valid input, and so is the same ID for both ends.
  QuicConnectionId empty;
  QuicKeySet keys = ConnectionKeyDerivation::Derive(hs, empty, empty, false);
  EXPECT_EQ(keys.SendKey().size(), 32u);
  EXPECT_EQ(keys.ReceiveKey().size(), 32u);
  EXPECT_EQ(keys.SendIv().size(), 12u);
  EXPECT_EQ(keys.SendHeaderKey().size(), 24u);
  EXPECT_EQ(keys.ReceiveHeaderKey().size(), 16u);
}

}  // namespace
}  // namespace morvane::quic
