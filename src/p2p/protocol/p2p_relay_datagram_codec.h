// The header in front of a frame that goes through the coordinator's
// datagram relay: 32 bytes, then the payload (a whole data frame in
// practice, possibly empty).
//
//   0 magic "VKR2"   4 version 2   5 traffic class (0..2)   6 reserved 0 (2 bytes)
//   8 session id     16 source peer id     24 target peer id (big-endian, not 0)
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "p2p/protocol/p2p_traffic_class.h"

namespace morvane::p2p {

class P2PRelayDatagramCodec {
 public:
  static constexpr std::size_t kHeaderSize = 32;
  static constexpr char kMagic[4] = {'V', 'K', 'R', '2'};
  static constexpr std::uint8_t kVersion = 2;

  P2PRelayDatagramCodec() = delete;

  // Writes the header and the payload at the start of `destination` and
  // returns 32 + payload length. ArgumentOutOfRangeError naming
  // "destination" when it is shorter. The ids and the class are written as
  // given; callers pass valid ones.
  static std::size_t Write(MutableByteSpan destination, std::uint64_t session_id, std::uint64_t source_peer_id,
                           std::uint64_t target_peer_id, P2PTrafficClass traffic_class, ByteSpan payload);

  // True when the datagram has the full header with the magic, version 2,
  // a class of at most 2, zero reserved bytes and three non-zero ids;
  // `payload` views the bytes after the header. False otherwise (the outputs
  // are then zero); never reads past `datagram`.
  static bool TryRead(ByteSpan datagram, std::uint64_t& session_id, std::uint64_t& source_peer_id,
                      std::uint64_t& target_peer_id, P2PTrafficClass& traffic_class, ByteSpan& payload) noexcept;
};

}  // namespace morvane::p2p
