// Reads the header fields the tunnel needs from IPv4 and IPv6 packets, in
// place and without allocating, and picks each packet's traffic class.
#pragma once

#include "common/bytes.h"
#include "p2p/protocol/p2p_traffic_class.h"
#include "p2p/tunneling/p2p_network_packet_info.h"

namespace morvane::p2p {

class P2PNetworkPacketParser {
 public:
  P2PNetworkPacketParser() = delete;

  // Dispatches on the version nibble (4 or 6); false for an empty packet or
  // any other version. On false `info` is all zeros.
  static bool TryParse(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept;
  static bool TryParseIpv4(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept;
  // Extension headers are not followed: Protocol is the first next-header byte.
  static bool TryParseIpv6(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept;

  static P2PTrafficClass Classify(const P2PNetworkPacketInfo& info) noexcept;
};

}  // namespace morvane::p2p
