// Packet protection of one connection: AES-GCM with a 16-byte tag and a
// nonce made of the IV and the packet number, and AES-ECB header
// protection over a 16-byte sample, one cipher of each per direction.
//
// Every OpenSSL context is created once, when the protector is built; no
// packet creates or fetches one.
//
// Threading: the send direction (Encrypt, the send header key) and the
// receive direction (TryDecrypt, the receive header key) may run on two
// threads at once, but each direction has one user at a time (the
// connection's send loop, respectively its process loop). Each
// HeaderCipher serialises its masks and its disposal with its own lock, so
// a header mask requested after disposal fails with ObjectDisposedError.
//
// Lifetime: Dispose() and destruction free the GCM contexts and zero the
// key schedules and IVs. They must only run once no loop can call Encrypt
// or TryDecrypt any more: owners that share the protector between loops
// hold it through a shared_ptr that each loop keeps until it has ended,
// and let the last one destroy it. Calls after Dispose() are safe and
// refused (Encrypt throws ObjectDisposedError, TryDecrypt returns false).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/bytes.h"
#include "quic/security/quic_key_set.h"

namespace morvane::quic {

class AesGcmPacketProtector {
 public:
  static constexpr std::size_t kTagLength = 16;
  static constexpr std::size_t kNonceLength = 12;
  static constexpr std::size_t kSampleLength = 16;
  static constexpr std::size_t kMaskLength = 5;

  // AES in ECB mode without padding under one header-protection key.
  class HeaderCipher {
   public:
    // `key` must be 16, 24 or 32 bytes (ArgumentError naming `key`).
    explicit HeaderCipher(ByteSpan key);
    ~HeaderCipher();
    HeaderCipher(const HeaderCipher&) = delete;
    HeaderCipher& operator=(const HeaderCipher&) = delete;

    // The first five bytes of AES-ECB(first 16 bytes of `sample`) into
    // `mask`. ObjectDisposedError after disposal; ArgumentOutOfRangeError
    // for a sample under 16 bytes or a mask destination under 5.
    void CreateMask(ByteSpan sample, MutableByteSpan mask);

    // Releases the cipher; later masks fail. A second call does nothing.
    void Dispose() noexcept;

   private:
    std::mutex mutex_;
    EVP_CIPHER_CTX* encryptor_ = nullptr;
    // The input block, then the output block (one area, wiped in one go).
    std::array<std::uint8_t, 2 * kSampleLength> blocks_{};
    bool disposed_ = false;
  };

  // Copies what it needs from `keys`; the caller may dispose the key set
  // afterwards. ArgumentError naming `keys` for an IV other than 12 bytes
  // or a header key other than 16, 24 or 32 bytes.
  explicit AesGcmPacketProtector(const QuicKeySet& keys);
  ~AesGcmPacketProtector();
  AesGcmPacketProtector(const AesGcmPacketProtector&) = delete;
  AesGcmPacketProtector& operator=(const AesGcmPacketProtector&) = delete;

  // Seals `plaintext` with the send key: the ciphertext (as long as the
  // plaintext) goes to `ciphertext`, which may be the plaintext's own
  // bytes but must not partly overlap them, and the tag to the first 16
  // bytes of `tag`.
  void Encrypt(ByteSpan associated_data, ByteSpan plaintext, std::uint64_t packet_number, MutableByteSpan ciphertext,
               MutableByteSpan tag);

  // Opens `ciphertext` with the receive key into the first
  // ciphertext.size() bytes of `plaintext`. False for a tag under 16
  // bytes, a destination shorter than the ciphertext, or a failed
  // authentication; in the last case those destination bytes are zeroed,
  // so no unverified plaintext is left behind.
  bool TryDecrypt(ByteSpan associated_data, ByteSpan ciphertext, std::uint64_t packet_number, ByteSpan tag,
                  MutableByteSpan plaintext) noexcept;

  // The header-protection mask of `sample` with the send or the receive
  // header key. False, without touching the cipher, for a sample under 16
  // bytes or a destination under 5; ObjectDisposedError after disposal.
  bool TryCreateHeaderMask(ByteSpan sample, MutableByteSpan mask, bool use_send_key);

  // The 12-byte IV with the packet number, as a 64-bit big-endian number,
  // XORed into its last eight bytes.
  static void BuildNonce(ByteSpan iv, std::uint64_t packet_number, MutableByteSpan nonce);

  // Frees both AEAD contexts, disposes both header ciphers and zeroes the
  // IVs. A second call does nothing. See the lifetime note above.
  void Dispose() noexcept;

 private:
  EVP_CIPHER_CTX* seal_ = nullptr;
  EVP_CIPHER_CTX* open_ = nullptr;
  std::array<std::uint8_t, kNonceLength> send_iv_{};
  std::array<std::uint8_t, kNonceLength> receive_iv_{};
  HeaderCipher send_header_;
  HeaderCipher receive_header_;
  bool disposed_ = false;
};

}  // namespace morvane::quic
