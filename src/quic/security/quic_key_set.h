// The six keys of one side of a connection: an AES-GCM key, a 12-byte IV
// and a header-protection key for each direction. "Send" serves this side
// to the peer, "receive" the opposite direction. Each key is an own copy,
// zeroed by Dispose and on destruction.
#pragma once

#include "common/bytes.h"
#include "common/secret_bytes.h"

namespace morvane::quic {

class QuicKeySet {
 public:
  static constexpr std::size_t kIvLength = 12;

  // Validates in this order (ArgumentError naming the parameter): send key
  // of 16, 24 or 32 bytes; receive key of the same size; both IVs of 12
  // bytes; both header keys non-empty.
  QuicKeySet(ByteSpan send_key, ByteSpan receive_key, ByteSpan send_iv, ByteSpan receive_iv, ByteSpan send_header_key,
             ByteSpan receive_header_key);

  QuicKeySet(QuicKeySet&&) noexcept = default;
  QuicKeySet& operator=(QuicKeySet&&) noexcept = default;
  QuicKeySet(const QuicKeySet&) = delete;
  QuicKeySet& operator=(const QuicKeySet&) = delete;

  ByteSpan SendKey() const noexcept { return send_key_.span(); }
  ByteSpan ReceiveKey() const noexcept { return receive_key_.span(); }
  ByteSpan SendIv() const noexcept { return send_iv_.span(); }
  ByteSpan ReceiveIv() const noexcept { return receive_iv_.span(); }
  ByteSpan SendHeaderKey() const noexcept { return send_header_key_.span(); }
  ByteSpan ReceiveHeaderKey() const noexcept { return receive_header_key_.span(); }

  // Zeroes and drops all six keys; afterwards every accessor is empty.
  void Dispose() noexcept;
  bool IsDisposed() const noexcept { return disposed_; }

 private:
  SecretBytes send_key_;
  SecretBytes receive_key_;
  SecretBytes send_iv_;
  SecretBytes receive_iv_;
  SecretBytes send_header_key_;
  SecretBytes receive_header_key_;
  bool disposed_ = false;
};

}  // namespace morvane::quic
