// The 48-byte punch packet, all integers big-endian:
//
//   0  4  magic "VKPH"        16  8  target peer id (not 0)
//   4  1  version 1           24  8  sequence
//   5  1  type (1 probe, 2 ack) 32 16 authenticator: the first 16 bytes of
//   6  2  reserved, 0                HMAC-SHA256 under the pair's 32-byte
//   8  8  source peer id (not 0)      pairing token over bytes 0 to 31
//
// Pure functions: nothing here allocates per packet but the HMAC's result,
// which is zeroed when it goes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"

namespace morvane::p2p {

enum class P2PPunchPacketType : std::uint8_t {
  Probe = 1,
  Ack = 2,
};

struct P2PPunchPacketHeader {
  P2PPunchPacketType Type = P2PPunchPacketType::Probe;
  std::uint64_t SourcePeerId = 0;
  std::uint64_t TargetPeerId = 0;
  std::uint64_t Sequence = 0;
};

class P2PPunchPacket {
 public:
  P2PPunchPacket() = delete;

  static constexpr std::size_t kSize = 48;
  static constexpr std::size_t kAuthenticatedSize = 32;
  static constexpr std::size_t kAuthenticatorSize = 16;
  static constexpr std::size_t kTokenSize = 32;
  static constexpr std::uint8_t kVersion = 1;

  // Writes a whole packet into the first kSize bytes of `out` (which must
  // hold them), authenticated under `token` (kTokenSize bytes).
  static void Write(const P2PPunchPacketHeader& header, ByteSpan token, MutableByteSpan out);

  // Reads the header of a packet that has exactly kSize bytes, the magic,
  // the version, a known type, zero reserved bytes and non-zero peer ids.
  // The authenticator is not checked here.
  static bool TryReadHeader(ByteSpan packet, P2PPunchPacketHeader& header) noexcept;

  // Whether the packet's authenticator is the one `token` gives its first
  // 32 bytes (constant-time). `packet` must hold kSize bytes.
  static bool Authenticates(ByteSpan packet, ByteSpan token);
};

}  // namespace morvane::p2p
