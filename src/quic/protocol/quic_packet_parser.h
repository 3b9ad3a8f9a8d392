// Header parsing for every QUIC version 1 long-header type, Version
// Negotiation and short headers, and the destination-ID peek the endpoint
// routes datagrams with. Malformed input yields false, never an exception.
#pragma once

#include "common/bytes.h"
#include "quic/protocol/quic_connection_id.h"
#include "quic/protocol/quic_packet_header.h"

namespace morvane::quic {

class QuicPacketParser {
 public:
  QuicPacketParser() = delete;

  // Parses the first packet header of `datagram`. Short headers carry no ID
  // length, so the receiver's own `short_header_id_length` (1 to 20) is used.
  static bool TryParse(ByteSpan datagram, int short_header_id_length, QuicPacketHeader& header) noexcept;

  // The destination ID, and whether the packet is a long header with type
  // bits 00 (whatever its version and fixed bit).
  static bool TryReadDestinationConnectionId(ByteSpan datagram, int short_header_id_length,
                                             QuicConnectionId& destination_id, bool& is_initial) noexcept;

 private:
  static bool TryParseLong(ByteSpan datagram, QuicPacketHeader& header) noexcept;
  static bool TryParseShort(ByteSpan datagram, int short_header_id_length, QuicPacketHeader& header) noexcept;
};

}  // namespace morvane::quic
