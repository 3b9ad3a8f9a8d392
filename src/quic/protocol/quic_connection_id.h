// A QUIC connection ID: 0 to 20 bytes kept in a fixed 20-byte area (bytes
// beyond the length are zero) with its length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "common/bytes.h"

namespace morvane::quic {

class QuicConnectionId {
 public:
  static constexpr int kMaxLength = 20;

  // The empty ID.
  constexpr QuicConnectionId() noexcept = default;

  // An ID of the given bytes; false (and `id` untouched) for more than 20.
  static bool TryRead(ByteSpan bytes, QuicConnectionId& id) noexcept {
    if (bytes.size() > static_cast<std::size_t>(kMaxLength)) return false;
    id.bytes_.fill(0);
    if (!bytes.empty()) std::memcpy(id.bytes_.data(), bytes.data(), bytes.size());
    id.length_ = static_cast<std::uint8_t>(bytes.size());
    return true;
  }

  // `length` bytes from the secure random source; a length outside 1 to 20
  // throws ArgumentOutOfRangeError naming `length`.
  static QuicConnectionId CreateRandom(int length);

  // Writes the ID's bytes (no length byte); false when `destination` is
  // shorter than the ID.
  bool TryWrite(MutableByteSpan destination) const noexcept;

  // Copies the whole 20-byte area (the ID, then zeros) to `destination`,
  // which must have room for 20 bytes: a fixed-size copy for encoders that
  // overwrite what follows the ID anyway.
  void CopyAreaTo(std::uint8_t* destination) const noexcept { std::memcpy(destination, bytes_.data(), kMaxLength); }

  int Length() const noexcept { return length_; }
  bool IsEmpty() const noexcept { return length_ == 0; }
  ByteSpan Bytes() const noexcept { return {bytes_.data(), length_}; }

  std::size_t Hash() const noexcept;
  // Lower-case hexadecimal.
  std::string ToString() const;

  friend bool operator==(const QuicConnectionId&, const QuicConnectionId&) = default;

 private:
  std::array<std::uint8_t, kMaxLength> bytes_{};
  std::uint8_t length_ = 0;
};

}  // namespace morvane::quic

template <>
struct std::hash<morvane::quic::QuicConnectionId> {
  std::size_t operator()(const morvane::quic::QuicConnectionId& id) const noexcept { return id.Hash(); }
};
