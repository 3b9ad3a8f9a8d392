// Key material and other secrets: move-only, zeroed on destruction and on
// Clear(), never copied implicitly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/bytes.h"

namespace morvane {

// Zeroes memory in a way the optimiser may not remove.
void SecureZero(void* data, std::size_t size) noexcept;
inline void SecureZero(MutableByteSpan data) noexcept { SecureZero(data.data(), data.size()); }

// Constant-time equality of two byte ranges (false for different lengths).
bool ConstantTimeEquals(ByteSpan a, ByteSpan b) noexcept;

// Fills the span from the cryptographically secure random source.
void FillRandom(MutableByteSpan out);

class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteSpan data);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  static SecretBytes Random(std::size_t size);
  // An explicit copy, for the rare place that must keep two.
  SecretBytes Clone() const { return SecretBytes(span()); }

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  ByteSpan span() const noexcept { return {data_.get(), size_}; }
  MutableByteSpan mutable_span() noexcept { return {data_.get(), size_}; }

  // Zeroes and releases the bytes.
  void Clear() noexcept;

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace morvane
