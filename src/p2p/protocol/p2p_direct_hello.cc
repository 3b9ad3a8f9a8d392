/*
 * Converts the hello to and from a caller's buffer. Write and TryRead repeat the same offsets, so
 * a layout change must be made in both.
 */
#include "p2p/protocol/p2p_direct_hello.h"

#include <cstring>

#include "common/errors.h"

namespace morvane::p2p {

void P2PDirectHello::Write(MutableByteSpan destination) const {
  if (destination.size() < kSize) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "destination");
  }
  std::uint8_t* out = destination.data();
  // Makes the reserved bytes 6 and 7 zero whatever the buffer held; bytes past the 32nd stay as
  // they were.
  std::memset(out, 0, kSize);
  std::memcpy(out, kMagic, sizeof kMagic);
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(Kind);
  WriteU64BE(out + 8, SessionHash);
  WriteU64BE(out + 16, Source);
  WriteU64BE(out + 24, Target);
}

bool P2PDirectHello::TryRead(ByteSpan bytes, P2PDirectHello& hello) noexcept {
  if (bytes.size() < kSize) return false;
  const std::uint8_t* in = bytes.data();
  if (std::memcmp(in, kMagic, sizeof kMagic) != 0 || in[4] != kVersion) return false;
  // Tested before the cast and before the first assignment, so a refused type leaves hello
  // unchanged.
  if (in[5] != static_cast<std::uint8_t>(Type::Hello) && in[5] != static_cast<std::uint8_t>(Type::Acknowledgement)) {
    return false;
  }
  hello.Kind = static_cast<Type>(in[5]);
  hello.SessionHash = ReadU64BE(in + 8);
  hello.Source = ReadU64BE(in + 16);
  hello.Target = ReadU64BE(in + 24);
  return true;
}

}  // namespace morvane::p2p
