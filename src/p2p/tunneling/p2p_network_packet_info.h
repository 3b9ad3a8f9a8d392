// The few header fields of an IP packet that the tunnel needs.
#pragma once

#include <cstdint>
#include <ostream>

namespace morvane::p2p {

// All fields are zero when parsing fails.
struct P2PNetworkPacketInfo {
  // 4 or 6.
  std::uint8_t Version = 0;
  // IPv4 protocol field or IPv6 next-header field.
  std::uint8_t Protocol = 0;
  // IPv4 addresses, first octet in the top byte; 0 for IPv6.
  std::uint32_t Source = 0;
  std::uint32_t Destination = 0;
  // TCP or UDP ports, else 0.
  std::uint16_t SourcePort = 0;
  std::uint16_t DestinationPort = 0;
  // IPv4 total length; IPv6 payload length + 40.
  std::int32_t TotalLength = 0;
  // IPv4: more fragments follow or the fragment offset is not 0. Never set for IPv6.
  bool IsFragment = false;

  friend bool operator==(const P2PNetworkPacketInfo&, const P2PNetworkPacketInfo&) = default;
};

std::ostream& operator<<(std::ostream& os, const P2PNetworkPacketInfo& info);

}  // namespace morvane::p2p
