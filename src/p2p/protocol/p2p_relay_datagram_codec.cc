/*
 * Puts the fixed relay header in front of a payload and parses it back. Write trusts its ids and
 * class, whereas TryRead checks each header field before it fills the outputs. Neither allocates:
 * Write fills the caller's buffer and TryRead returns a view into the datagram, valid as long as
 * those bytes are.
 */
#include "p2p/protocol/p2p_relay_datagram_codec.h"

#include <cstring>

#include "common/errors.h"

namespace morvane::p2p {

std::size_t P2PRelayDatagramCodec::Write(MutableByteSpan destination, std::uint64_t session_id,
                                         std::uint64_t source_peer_id, std::uint64_t target_peer_id,
                                         P2PTrafficClass traffic_class, ByteSpan payload) {
  // A 100-byte payload needs 132 bytes of destination; an empty one needs just the 32 of the
  // header.
  const std::size_t total = kHeaderSize + payload.size();
  if (destination.size() < total) {
    throw ArgumentOutOfRangeError("Specified argument was out of the range of valid values.", "destination");
  }
  std::uint8_t* out = destination.data();
  // The header goes in before the payload is moved, so a payload that lies inside the destination
  // must start at offset 32 or later.
  std::memcpy(out, kMagic, 4);
  out[4] = kVersion;
  out[5] = static_cast<std::uint8_t>(traffic_class);
  out[6] = 0;
  out[7] = 0;
  WriteU64BE(out + 8, session_id);
  WriteU64BE(out + 16, source_peer_id);
  WriteU64BE(out + 24, target_peer_id);
  // memmove: a caller may relay a frame that already sits in the destination.
  if (!payload.empty()) std::memmove(out + kHeaderSize, payload.data(), payload.size());
  return total;
}

bool P2PRelayDatagramCodec::TryRead(ByteSpan datagram, std::uint64_t& session_id, std::uint64_t& source_peer_id,
                                    std::uint64_t& target_peer_id, P2PTrafficClass& traffic_class,
                                    ByteSpan& payload) noexcept {
  session_id = source_peer_id = target_peer_id = 0;
  traffic_class = P2PTrafficClass::Interactive;
  payload = {};
  // This must come before the reads below, which reach up to byte 31.
  if (datagram.size() < kHeaderSize) return false;
  const std::uint8_t* in = datagram.data();
  // The class is range-checked here, which makes the later cast to the enum yield a known value.
  if (std::memcmp(in, kMagic, 4) != 0 || in[4] != kVersion || in[5] > kMaxTrafficClass || in[6] != 0 || in[7] != 0) {
    return false;
  }
  // The ids are read into locals first, so a datagram with one zero id is refused with the outputs
  // still cleared.
  const std::uint64_t session = ReadU64BE(in + 8);
  const std::uint64_t source = ReadU64BE(in + 16);
  const std::uint64_t target = ReadU64BE(in + 24);
  if (session == 0 || source == 0 || target == 0) return false;
  session_id = session;
  source_peer_id = source;
  target_peer_id = target;
  traffic_class = static_cast<P2PTrafficClass>(in[5]);
  payload = datagram.subspan(kHeaderSize);
  return true;
}

}  // namespace morvane::p2p
