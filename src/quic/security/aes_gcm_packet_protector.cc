/*
 * Seals and opens QUIC packets with AES-GCM and makes header-protection masks with AES-ECB, using
 * OpenSSL contexts that are keyed once at construction and then reused. Each direction has its own
 * GCM context, IV and header cipher, and for GCM only the nonce changes from packet to packet.
 * Encrypt reports failure by throwing, TryDecrypt by returning false. HeaderCipher serialises its
 * calls with a mutex; Encrypt, TryDecrypt and Dispose take no lock on the GCM contexts, so the
 * caller must keep calls that share one from overlapping.
 */
#include "quic/security/aes_gcm_packet_protector.h"

#include <openssl/evp.h>

#include <bit>
#include <climits>
#include <cstring>

#include "common/errors.h"
#include "common/secret_bytes.h"

namespace morvane::quic {
namespace {

bool IsAesKeySize(std::size_t n) { return n == 16 || n == 24 || n == 32; }

// Ciphers are fetched once per process; a context is keyed once per key.
const EVP_CIPHER* FetchOnce(const char* name) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  if (cipher == nullptr) throw CryptographicError(std::string("The cipher ") + name + " is not available.");
  // Never freed: the callers keep the pointer in a static for the life of the process.
  return cipher;
}

const EVP_CIPHER* GcmCipher(std::size_t key_size) {
  // The first call fetches all three sizes, whichever is asked for. If a fetch throws, its static
  // stays uninitialised and the next call tries again.
  static const EVP_CIPHER* const k128 = FetchOnce("AES-128-GCM");
  static const EVP_CIPHER* const k192 = FetchOnce("AES-192-GCM");
  static const EVP_CIPHER* const k256 = FetchOnce("AES-256-GCM");
  // Any size other than 16 or 24 selects AES-256, so the key length must have been checked before
  // this point.
  return key_size == 16 ? k128 : key_size == 24 ? k192 : k256;
}

const EVP_CIPHER* EcbCipher(std::size_t key_size) {
  // ECB on a single block is the bare AES block function, which is what AES header protection is
  // built on.
  static const EVP_CIPHER* const k128 = FetchOnce("AES-128-ECB");
  static const EVP_CIPHER* const k192 = FetchOnce("AES-192-ECB");
  static const EVP_CIPHER* const k256 = FetchOnce("AES-256-ECB");
  return key_size == 16 ? k128 : key_size == 24 ? k192 : k256;
}

EVP_CIPHER_CTX* NewGcmContext(ByteSpan key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) throw CryptographicError("Cipher context creation failed.");
  // Only the key is set here; the nonce follows with each packet. Its 12 bytes match OpenSSL's
  // default GCM IV length, so no length has to be set.
  int ok = encrypt ? EVP_EncryptInit_ex2(ctx, GcmCipher(key.size()), key.data(), nullptr, nullptr)
                   : EVP_DecryptInit_ex2(ctx, GcmCipher(key.size()), key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw CryptographicError("AES-GCM initialisation failed.");
  }
  return ctx;
}

const QuicKeySet& CheckedKeys(const QuicKeySet& keys) {
  // The constructor later copies a fixed number of IV bytes without looking at the sizes, so they
  // are settled here.
  if (keys.SendIv().size() != QuicKeySet::kIvLength || keys.ReceiveIv().size() != QuicKeySet::kIvLength) {
    throw ArgumentError("QUIC IV must contain 12 bytes", "keys");
  }
  // Both packet keys must have the same length; each header key only needs to be a valid AES size.
  // The key set is handed back so that the check can run inside an initialiser list.
  if (!IsAesKeySize(keys.SendKey().size()) || keys.ReceiveKey().size() != keys.SendKey().size() ||
      !IsAesKeySize(keys.SendHeaderKey().size()) || !IsAesKeySize(keys.ReceiveHeaderKey().size())) {
    throw ArgumentError("An AES key must contain 16, 24, or 32 bytes.", "keys");
  }
  return keys;
}

}  // namespace

// ---- HeaderCipher ----------------------------------------------------------

AesGcmPacketProtector::HeaderCipher::HeaderCipher(ByteSpan key) {
  if (!IsAesKeySize(key.size())) throw ArgumentError("An AES key must contain 16, 24, or 32 bytes.", "key");
  encryptor_ = EVP_CIPHER_CTX_new();
  if (encryptor_ == nullptr) throw CryptographicError("Cipher context creation failed.");
  if (EVP_EncryptInit_ex2(encryptor_, EcbCipher(key.size()), key.data(), nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(encryptor_, 0) != 1) {
    // The destructor does not run when a constructor throws, so the context is released by hand.
    EVP_CIPHER_CTX_free(encryptor_);
    throw CryptographicError("AES-ECB initialisation failed.");
  }
}

AesGcmPacketProtector::HeaderCipher::~HeaderCipher() { Dispose(); }

void AesGcmPacketProtector::HeaderCipher::CreateMask(ByteSpan sample, MutableByteSpan mask) {
  // Guards the shared context and blocks_, and keeps Dispose from freeing the context during a
  // call.
  std::lock_guard lock(mutex_);
  // Wipes the scratch blocks on every way out, exceptions included. Declared after the lock, it is
  // destroyed first, so the wipe still happens under the mutex.
  struct ZeroBlocks {
    HeaderCipher* self;
    ~ZeroBlocks() { SecureZero(self->blocks_.data(), self->blocks_.size()); }
  } zero_blocks{this};
  if (disposed_) throw ObjectDisposedError("HeaderCipher");
  if (sample.size() < kSampleLength) {
    throw ArgumentOutOfRangeError("A header-protection sample must contain 16 bytes.", "sample");
  }
  if (mask.size() < kMaskLength) {
    throw ArgumentOutOfRangeError("A header-protection mask needs 5 bytes.", "mask");
  }
  std::uint8_t* input = blocks_.data();
  // blocks_ holds the sample in its first 16 bytes and the encrypted block right after it.
  std::uint8_t* output = blocks_.data() + kSampleLength;
  std::memcpy(input, sample.data(), kSampleLength);
  int written = 0;
  // ECB carries nothing over from one block to the next, so the context needs no new
  // initialisation between samples.
  if (EVP_EncryptUpdate(encryptor_, output, &written, input, static_cast<int>(kSampleLength)) != 1 ||
      written != static_cast<int>(kSampleLength)) {
    throw CryptographicError("Invalid AES header-protection block length.");
  }
  std::memcpy(mask.data(), output, kMaskLength);
}

void AesGcmPacketProtector::HeaderCipher::Dispose() noexcept {
  std::lock_guard lock(mutex_);
  // Makes a second call harmless, such as the destructor's after an explicit Dispose.
  if (disposed_) return;
  disposed_ = true;
  EVP_CIPHER_CTX_free(encryptor_);  // wipes the key schedule
  encryptor_ = nullptr;
  SecureZero(blocks_.data(), blocks_.size());
}

// ---- AesGcmPacketProtector -------------------------------------------------

AesGcmPacketProtector::AesGcmPacketProtector(const QuicKeySet& keys)
    : send_header_(CheckedKeys(keys).SendHeaderKey()), receive_header_(keys.ReceiveHeaderKey()) {
  try {
    seal_ = NewGcmContext(keys.SendKey(), true);
    open_ = NewGcmContext(keys.ReceiveKey(), false);
  } catch (...) {
    // If creating open_ fails, seal_ already owns a context that no destructor will release. The
    // header ciphers are complete members by then and clean up after themselves.
    EVP_CIPHER_CTX_free(seal_);
    throw;
  }
  std::memcpy(send_iv_.data(), keys.SendIv().data(), kNonceLength);
  std::memcpy(receive_iv_.data(), keys.ReceiveIv().data(), kNonceLength);
}

AesGcmPacketProtector::~AesGcmPacketProtector() { Dispose(); }

namespace {

// The IV's first four bytes, then its last eight XORed with the packet
// number as one big-endian 64-bit word, stored once.
inline void MakeNonce(const std::uint8_t* iv, std::uint64_t packet_number, std::uint8_t* nonce) noexcept {
  std::uint64_t tail = 0;
  std::memcpy(nonce, iv, 4);
  // Copied with memcpy because iv + 4 need not be aligned for a 64-bit word.
  std::memcpy(&tail, iv + 4, 8);
  // The number's lowest byte has to meet the IV's last byte, hence the swap on little-endian
  // machines. Packet number 0x0102 changes only bytes 10 and 11 of the nonce, XORing them with 01
  // and 02.
  if constexpr (std::endian::native == std::endian::little) {
    tail ^= __builtin_bswap64(packet_number);
  } else {
    tail ^= packet_number;
  }
  std::memcpy(nonce + 4, &tail, 8);
}

}  // namespace

// The length-checked way to MakeNonce; Encrypt and TryDecrypt call that directly on their own
// fixed-size arrays. A longer `nonce` has only its first 12 bytes written.
void AesGcmPacketProtector::BuildNonce(ByteSpan iv, std::uint64_t packet_number, MutableByteSpan nonce) {
  if (iv.size() != kNonceLength) throw ArgumentError("QUIC IV must contain 12 bytes", "iv");
  if (nonce.size() < kNonceLength) throw ArgumentError("A nonce needs 12 bytes.", "nonce");
  MakeNonce(iv.data(), packet_number, nonce.data());
}

void AesGcmPacketProtector::Encrypt(ByteSpan associated_data, ByteSpan plaintext, std::uint64_t packet_number,
                                    MutableByteSpan ciphertext, MutableByteSpan tag) {
  if (seal_ == nullptr) throw ObjectDisposedError("AesGcmPacketProtector");
  if (ciphertext.size() < plaintext.size()) {
    throw ArgumentError("The ciphertext destination is shorter than the plaintext.", "ciphertext");
  }
  if (tag.size() < kTagLength) throw ArgumentError("The tag destination needs 16 bytes.", "tag");
  // OpenSSL takes these lengths as int, so larger ones must be refused before the casts below.
  if (plaintext.size() > INT_MAX || associated_data.size() > INT_MAX) {
    throw ArgumentOutOfRangeError("The packet is too large.", "plaintext");
  }
  std::uint8_t nonce[kNonceLength];
  // The nonce depends only on the IV and the packet number. The caller must never seal two
  // different packets under one number with the same keys, as GCM's protection fails when a nonce
  // repeats.
  MakeNonce(send_iv_.data(), packet_number, nonce);
  int written = 0;
  // A null cipher and key keep the key schedule already in the context and restart it with this
  // nonce.
  bool ok = EVP_EncryptInit_ex2(seal_, nullptr, nullptr, nonce, nullptr) == 1;
  if (ok && !associated_data.empty()) {
    // A null output pointer marks the input as associated data: authenticated but not encrypted.
    // It has to go in before the plaintext.
    ok = EVP_EncryptUpdate(seal_, nullptr, &written, associated_data.data(),
                           static_cast<int>(associated_data.size())) == 1;
  }
  int total = 0;
  if (ok && !plaintext.empty()) {
    ok = EVP_EncryptUpdate(seal_, ciphertext.data(), &written, plaintext.data(), static_cast<int>(plaintext.size())) ==
         1;
    total = written;
  }
  if (ok) {
    // For GCM this adds no ciphertext but completes the tag, which can only be read afterwards.
    ok = EVP_EncryptFinal_ex(seal_, ciphertext.data() + total, &written) == 1;
    total += written;
  }
  if (ok) ok = EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagLength), tag.data()) == 1;
  if (!ok || total != static_cast<int>(plaintext.size())) throw CryptographicError("AES-GCM encryption failed.");
}

bool AesGcmPacketProtector::TryDecrypt(ByteSpan associated_data, ByteSpan ciphertext, std::uint64_t packet_number,
                                       ByteSpan tag, MutableByteSpan plaintext) noexcept {
  // These early refusals leave `plaintext` untouched.
  if (tag.size() < kTagLength || plaintext.size() < ciphertext.size()) return false;
  if (open_ == nullptr) return false;
  if (ciphertext.size() > INT_MAX || associated_data.size() > INT_MAX) return false;
  std::uint8_t nonce[kNonceLength];
  MakeNonce(receive_iv_.data(), packet_number, nonce);
  std::uint8_t expected_tag[kTagLength];
  // The control call below takes a non-const pointer, so it gets a copy of the read-only tag.
  std::memcpy(expected_tag, tag.data(), kTagLength);
  int written = 0;
  bool ok = EVP_DecryptInit_ex2(open_, nullptr, nullptr, nonce, nullptr) == 1;
  if (ok && !associated_data.empty()) {
    ok = EVP_DecryptUpdate(open_, nullptr, &written, associated_data.data(),
                           static_cast<int>(associated_data.size())) == 1;
  }
  int total = 0;
  if (ok && !ciphertext.empty()) {
    ok = EVP_DecryptUpdate(open_, plaintext.data(), &written, ciphertext.data(), static_cast<int>(ciphertext.size())) ==
         1;
    total = written;
  }
  if (ok) {
    // The expected tag must be in place before the final call, which does the comparison.
    ok = EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagLength), expected_tag) == 1;
  }
  if (ok) {
    // A positive result means the tag matched; until then the bytes in `plaintext` are
    // unauthenticated.
    ok = EVP_DecryptFinal_ex(open_, plaintext.data() + total, &written) > 0;
    total += written;
  }
  if (!ok || total != static_cast<int>(ciphertext.size())) {
    // OpenSSL has already written the unverified plaintext.
    SecureZero(plaintext.data(), ciphertext.size());
    return false;
  }
  return true;
}

bool AesGcmPacketProtector::TryCreateHeaderMask(ByteSpan sample, MutableByteSpan mask, bool use_send_key) {
  // Short buffers answer false here, before CreateMask would throw for them; a disposed header
  // cipher still throws.
  if (sample.size() < kSampleLength || mask.size() < kMaskLength) return false;
  (use_send_key ? send_header_ : receive_header_).CreateMask(sample, mask);
  return true;
}

void AesGcmPacketProtector::Dispose() noexcept {
  if (disposed_) return;
  disposed_ = true;
  EVP_CIPHER_CTX_free(seal_);  // wipes the key schedules
  EVP_CIPHER_CTX_free(open_);
  // The null pointers are what later calls test: Encrypt then throws ObjectDisposedError and
  // TryDecrypt returns false.
  seal_ = nullptr;
  open_ = nullptr;
  send_header_.Dispose();
  receive_header_.Dispose();
  SecureZero(send_iv_.data(), send_iv_.size());
  SecureZero(receive_iv_.data(), receive_iv_.size());
}

}  // namespace morvane::quic
