/*
 * Holds secret bytes in a heap buffer owned by one object, and wraps OpenSSL for wiping, comparing
 * and random filling. Destruction and move assignment both go through Clear(), so a buffer is
 * wiped before it is freed. A size of zero is kept as a null pointer.
 */
#include "common/secret_bytes.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "common/errors.h"

namespace morvane {

void SecureZero(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

bool ConstantTimeEquals(ByteSpan a, ByteSpan b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void FillRandom(MutableByteSpan out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    throw InvalidOperationError("The random number generator failed.");
  }
}

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(ByteSpan data) : SecretBytes(data.size()) {
  if (size_) std::memcpy(data_.get(), data.data(), size_);
}

SecretBytes::~SecretBytes() { Clear(); }

// Moving nulls the other pointer but not its size; without the reset, span() would pair null with
// the old length.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // Wipe first: assigning the pointer alone would free the old buffer unwiped.
    Clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes SecretBytes::Random(std::size_t size) {
  SecretBytes s(size);
  FillRandom(s.mutable_span());
  return s;
}

void SecretBytes::Clear() noexcept {
  SecureZero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace morvane
