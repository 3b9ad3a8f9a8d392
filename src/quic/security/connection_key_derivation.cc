/*
 * Binds a set of handshake keys to one connection by running each of them through HMAC-SHA256
 * together with both connection IDs. Derive first puts the IDs into a client-then-server context
 * that comes out the same on both peers, then calls Expand once per key, IV and header key.
 * Connections that start from equal handshake keys therefore get different keys when their IDs
 * differ. Temporary key material is wiped on success and on failure.
 */
#include "quic/security/connection_key_derivation.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>
#include <memory>

#include "common/errors.h"
#include "quic/security/quic_key_labels.h"

namespace morvane::quic {
namespace {

constexpr std::size_t kMacLength = 32;

// Fetched on the first call and kept for the life of the process. A failed fetch is kept as well,
// so each later call throws without trying again.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) throw CryptographicError("HMAC is not available.");
  return mac;
}

struct MacContextDeleter {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

SecretBytes ConnectionKeyDerivation::Expand(ByteSpan key, ByteSpan context, std::string_view label,
                                            std::size_t length) {
  // One MAC output is the only source of bytes, so a longer request is refused up front.
  if (length > kMacLength) {
    throw ArgumentOutOfRangeError("An expanded key can contain at most 32 bytes.", "length");
  }
  std::unique_ptr<EVP_MAC_CTX, MacContextDeleter> ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!ctx) throw CryptographicError("HMAC context creation failed.");
  char digest[] = "SHA256";
  // The size 0 makes OpenSSL measure the name with strlen, so `digest` has to stay
  // null-terminated.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // HMAC accepts an empty key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_data = key.empty() ? &kNoKey : key.data();
  std::array<std::uint8_t, kMacLength> mac{};
  std::size_t mac_length = 0;
  // The label and the context go in as two updates, so no joined copy of
  // the input exists to be wiped.
  bool ok = EVP_MAC_init(ctx.get(), key_data, key.size(), params) == 1 &&
            EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(label.data()), label.size()) == 1 &&
            (context.empty() || EVP_MAC_update(ctx.get(), context.data(), context.size()) == 1) &&
            EVP_MAC_final(ctx.get(), mac.data(), &mac_length, mac.size()) == 1 && mac_length == kMacLength;
  if (!ok) {
    SecureZero(mac.data(), mac.size());
    throw CryptographicError("HMAC-SHA256 failed.");
  }
  // Shorter results are prefixes of the MAC: a 12-byte IV is bytes 0 to 11 of the 32.
  SecretBytes result(ByteSpan(mac.data(), length));
  SecureZero(mac.data(), mac.size());
  return result;
}

QuicKeySet ConnectionKeyDerivation::Derive(const QuicKeySet& handshake_keys, const QuicConnectionId& local_id,
                                           const QuicConnectionId& remote_id, bool is_server) {
  // With client ID A and server ID B, the client passes (A, B) and the server (B, A); both end up
  // with client_id A and server_id B.
  const QuicConnectionId& client_id = is_server ? remote_id : local_id;
  const QuicConnectionId& server_id = is_server ? local_id : remote_id;

  // length of the client's ID, its bytes, length of the server's ID, its bytes
  std::array<std::uint8_t, 2 + 2 * QuicConnectionId::kMaxLength> area{};
  std::size_t n = 0;
  // The length prefixes keep the ID boundary unambiguous: IDs 01 and 02 03 give 01 01 02 02 03,
  // while 01 02 and 03 give 02 01 02 01 03.
  area[n++] = static_cast<std::uint8_t>(client_id.Length());
  client_id.TryWrite(MutableByteSpan(area).subspan(n));
  n += static_cast<std::size_t>(client_id.Length());
  area[n++] = static_cast<std::uint8_t>(server_id.Length());
  server_id.TryWrite(MutableByteSpan(area).subspan(n));
  n += static_cast<std::size_t>(server_id.Length());
  const ByteSpan context(area.data(), n);

  // A destructor does the wiping because any Expand below may throw.
  struct ZeroOnExit {
    std::array<std::uint8_t, 2 + 2 * QuicConnectionId::kMaxLength>& area;
    ~ZeroOnExit() { SecureZero(area.data(), area.size()); }
  } zero_on_exit{area};

  // Both directions share label and context, so they differ only through the handshake key they
  // start from. Send stays send, which keeps the two peers' sets mirrored. Each key keeps its
  // input length, and one over 32 bytes makes Expand throw.
  SecretBytes send_key =
      Expand(handshake_keys.SendKey(), context, QuicKeyLabels::kConnectionAead, handshake_keys.SendKey().size());
  SecretBytes receive_key =
      Expand(handshake_keys.ReceiveKey(), context, QuicKeyLabels::kConnectionAead, handshake_keys.ReceiveKey().size());
  SecretBytes send_iv = Expand(handshake_keys.SendIv(), context, QuicKeyLabels::kConnectionIv, QuicKeySet::kIvLength);
  SecretBytes receive_iv =
      Expand(handshake_keys.ReceiveIv(), context, QuicKeyLabels::kConnectionIv, QuicKeySet::kIvLength);
  SecretBytes send_header_key =
      Expand(handshake_keys.SendHeaderKey(), context, QuicKeyLabels::kConnectionHeaderProtection,
             handshake_keys.SendHeaderKey().size());
  SecretBytes receive_header_key =
      Expand(handshake_keys.ReceiveHeaderKey(), context, QuicKeyLabels::kConnectionHeaderProtection,
             handshake_keys.ReceiveHeaderKey().size());
  // The six SecretBytes zero themselves when they leave scope.
  return QuicKeySet(send_key.span(), receive_key.span(), send_iv.span(), receive_iv.span(), send_header_key.span(),
                    receive_header_key.span());
}

}  // namespace morvane::quic
