// QUIC variable-length integers: the two high bits of the first byte give
// the length (1, 2, 4 or 8 bytes). Writers use the shortest form; readers
// accept any form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace morvane::quic {

struct QuicVarInt {
  static constexpr std::uint64_t kMax = (std::uint64_t{1} << 62) - 1;

  // Bytes of the shortest form, or 0 for values of 2^62 and above.
  static constexpr std::size_t EncodedLength(std::uint64_t value) noexcept {
    if (value < 64) return 1;
    if (value < 16384) return 2;
    if (value < (std::uint64_t{1} << 30)) return 4;
    if (value <= kMax) return 8;
    return 0;
  }

  // Length announced by a first byte.
  static constexpr std::size_t LengthFromFirstByte(std::uint8_t first) noexcept {
    return std::size_t{1} << (first >> 6);
  }

  // Reads at `offset`, advancing it. False when the bytes run out.
  static bool TryRead(ByteSpan data, std::size_t& offset, std::uint64_t& value) noexcept {
    if (offset >= data.size()) return false;
    std::size_t len = LengthFromFirstByte(data[offset]);
    if (data.size() - offset < len) return false;
    std::uint64_t v = data[offset] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = (v << 8) | data[offset + i];
    offset += len;
    value = v;
    return true;
  }

  // Writes the shortest form at `offset`, advancing it. False when the
  // value is too large or the room too small; nothing is written then.
  static bool TryWrite(MutableByteSpan out, std::size_t& offset, std::uint64_t value) noexcept {
    std::size_t len = EncodedLength(value);
    if (len == 0 || offset > out.size() || out.size() - offset < len) return false;
    WriteWithLength(out.data() + offset, value, len);
    offset += len;
    return true;
  }

  // Writes `value` in exactly `len` bytes (1, 2, 4 or 8); the caller has
  // checked that it fits.
  static void WriteWithLength(std::uint8_t* p, std::uint64_t value, std::size_t len) noexcept {
    std::uint8_t prefix = len == 1 ? 0x00 : len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
    for (std::size_t i = len; i-- > 0;) {
      p[i] = static_cast<std::uint8_t>(value);
      value >>= 8;
    }
    p[0] |= prefix;
  }
};

}  // namespace morvane::quic
