/*
 * Creates random connection IDs and writes, hashes and prints existing ones; Hash agrees with the
 * defaulted equality because both cover the zero-padded area and the length.
 */
#include "quic/protocol/quic_connection_id.h"

#include <cstring>

#include "common/errors.h"
#include "common/secret_bytes.h"

namespace morvane::quic {

QuicConnectionId QuicConnectionId::CreateRandom(int length) {
  if (length < 1 || length > kMaxLength) {
    throw ArgumentOutOfRangeError("A connection ID must contain 1 to 20 bytes.", "length");
  }
  QuicConnectionId id;
  FillRandom(MutableByteSpan(id.bytes_.data(), static_cast<std::size_t>(length)));
  id.length_ = static_cast<std::uint8_t>(length);
  return id;
}

bool QuicConnectionId::TryWrite(MutableByteSpan destination) const noexcept {
  if (destination.size() < length_) return false;
  if (length_ != 0) std::memcpy(destination.data(), bytes_.data(), length_);
  return true;
}

std::size_t QuicConnectionId::Hash() const noexcept {
  // Mixes the whole 20-byte area and the length.
  std::uint64_t words[3] = {};
  // The 20 bytes fill two words and half of the third. The last four bytes stay zero from the
  // initialiser, so equal IDs give equal hashes.
  std::memcpy(words, bytes_.data(), bytes_.size());
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ length_;
  for (std::uint64_t w : words) {
    h ^= w;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
  }
  return static_cast<std::size_t>(h);
}

std::string QuicConnectionId::ToString() const { return ToHex(Bytes()); }

}  // namespace morvane::quic
