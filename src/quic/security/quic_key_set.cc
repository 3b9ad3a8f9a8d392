/*
 * Checks the sizes of six key spans and copies them into SecretBytes members, which Dispose clears
 * together; all checks come before the first copy, so a refused set throws before any key is
 * duplicated.
 */
#include "quic/security/quic_key_set.h"

#include "common/errors.h"

namespace morvane::quic {
namespace {

bool IsAesKeySize(std::size_t n) { return n == 16 || n == 24 || n == 32; }

}  // namespace

QuicKeySet::QuicKeySet(ByteSpan send_key, ByteSpan receive_key, ByteSpan send_iv, ByteSpan receive_iv,
                       ByteSpan send_header_key, ByteSpan receive_header_key) {
  if (!IsAesKeySize(send_key.size())) {
    throw ArgumentError("An AES key must contain 16, 24, or 32 bytes.", "sendKey");
  }
  // Equality is enough, as the send key's size has already passed: 16 with 32 is refused although
  // both are AES sizes.
  if (receive_key.size() != send_key.size()) {
    throw ArgumentError("Directional AES keys must use the same size.", "receiveKey");
  }
  if (send_iv.size() != kIvLength) throw ArgumentError("A packet IV must contain 12 bytes.", "sendIv");
  if (receive_iv.size() != kIvLength) throw ArgumentError("A packet IV must contain 12 bytes.", "receiveIv");
  if (send_header_key.empty()) throw ArgumentError("A header-protection key is required.", "sendHeaderKey");
  if (receive_header_key.empty()) {
    throw ArgumentError("A header-protection key is required.", "receiveHeaderKey");
  }
  send_key_ = SecretBytes(send_key);
  receive_key_ = SecretBytes(receive_key);
  send_iv_ = SecretBytes(send_iv);
  receive_iv_ = SecretBytes(receive_iv);
  send_header_key_ = SecretBytes(send_header_key);
  receive_header_key_ = SecretBytes(receive_header_key);
}

// The accessors return views into these members, so no span taken from them may still be in use
// when this runs.
void QuicKeySet::Dispose() noexcept {
  send_key_.Clear();
  receive_key_.Clear();
  send_iv_.Clear();
  receive_iv_.Clear();
  send_header_key_.Clear();
  receive_header_key_.Clear();
  disposed_ = true;
}

}  // namespace morvane::quic
