// One parsed packet header. Every offset counts from the start of the
// datagram.
#pragma once

#include <cstdint>

#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_packet_type.h"

namespace morvane::quic {

struct QuicPacketHeader {
  QuicPacketType Type = QuicPacketType::Initial;
  // The version field of a long header; 1 for a short header.
  std::uint32_t Version = 0;
  QuicConnectionId DestinationConnectionId;
  // Empty for a short header.
  QuicConnectionId SourceConnectionId;
  // Bytes of this packet: for Initial, 0-RTT and Handshake the end of the
  // Length field plus its value; otherwise the whole datagram.
  std::int32_t PacketLength = 0;
  // The packet number; for a Retry its token, for Version Negotiation its
  // list of versions.
  std::int32_t PacketNumberOffset = 0;
  // Bytes from PacketNumberOffset to the end of the packet.
  std::int32_t PayloadLength = 0;
  // The token of an Initial or Retry (a Retry's without its 16-byte
  // integrity tag); 0 otherwise.
  std::int32_t TokenOffset = 0;
  std::int32_t TokenLength = 0;
};

}  // namespace morvane::quic
