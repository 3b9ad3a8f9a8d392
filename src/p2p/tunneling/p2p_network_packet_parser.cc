/*
 * Extracts addresses, ports and lengths from a raw IP packet and grades the result for traffic
 * handling. TryParse picks the reader by version; each reader checks the lengths the header claims
 * against the bytes present, then fills a local result and assigns it to `info` as its last step.
 * Classify needs only that struct, not the packet.
 */
#include "p2p/tunneling/p2p_network_packet_parser.h"

#include "common/ipv4_packet.h"

namespace morvane::p2p {

bool P2PNetworkPacketParser::TryParse(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept {
  if (packet.empty()) {
    info = {};
    return false;
  }
  switch (IpVersion(packet)) {
    case 4:
      return TryParseIpv4(packet, info);
    case 6:
      return TryParseIpv6(packet, info);
    default:
      info = {};
      return false;
  }
}

bool P2PNetworkPacketParser::TryParseIpv4(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept {
  info = {};
  if (packet.size() < kIpv4MinimumHeaderLength) return false;
  const std::size_t header_length = Ipv4HeaderLength(packet);
  if (header_length < kIpv4MinimumHeaderLength || header_length > packet.size()) return false;
  const std::size_t total_length = Ipv4TotalLength(packet);
  // Bytes after the claimed length are accepted: 60 bytes claiming 40 parse with TotalLength 40.
  if (total_length < header_length || total_length > packet.size()) return false;

  P2PNetworkPacketInfo result;
  const std::uint16_t flags_and_offset = Ipv4FlagsAndOffset(packet);
  result.IsFragment = (flags_and_offset & 0x3FFF) != 0;
  result.Protocol = Ipv4Protocol(packet);
  // The mask 0x3FFF covers the more-fragments bit and the offset, 0x1FFF the offset alone. A first
  // fragment (0x2000) is therefore marked as a fragment but still yields ports; later ones do not
  // start with a transport header.
  if ((flags_and_offset & 0x1FFF) == 0 && (result.Protocol == kIpProtocolTcp || result.Protocol == kIpProtocolUdp) &&
      total_length >= header_length + 4) {
    result.SourcePort = ReadU16BE(packet.data() + header_length);
    result.DestinationPort = ReadU16BE(packet.data() + header_length + 2);
  }
  result.Source = Ipv4Source(packet);
  result.Destination = Ipv4Destination(packet);
  result.TotalLength = static_cast<std::int32_t>(total_length);
  result.Version = 4;
  info = result;
  return true;
}

bool P2PNetworkPacketParser::TryParseIpv6(ByteSpan packet, P2PNetworkPacketInfo& info) noexcept {
  info = {};
  if (packet.size() < kIpv6HeaderLength) return false;
  const std::size_t total_length = std::size_t{ReadU16BE(packet.data() + 4)} + kIpv6HeaderLength;
  if (total_length > packet.size()) return false;

  P2PNetworkPacketInfo result;
  result.Protocol = packet[6];
  if ((result.Protocol == kIpProtocolTcp || result.Protocol == kIpProtocolUdp) &&
      total_length >= kIpv6HeaderLength + 4) {
    result.SourcePort = ReadU16BE(packet.data() + 40);
    result.DestinationPort = ReadU16BE(packet.data() + 42);
  }
  result.TotalLength = static_cast<std::int32_t>(total_length);
  result.Version = 6;
  info = result;
  return true;
}

P2PTrafficClass P2PNetworkPacketParser::Classify(const P2PNetworkPacketInfo& info) noexcept {
  if (info.Protocol == kIpProtocolIcmp || info.Protocol == kIpProtocolIcmpv6) return P2PTrafficClass::Interactive;
  // Protocol is tested before size, so a 1400-byte ICMP packet is still Interactive, while TCP is
  // Normal from 257 to 1199 bytes and Bulk from 1200.
  if (info.Protocol == kIpProtocolTcp && info.TotalLength <= 256) return P2PTrafficClass::Interactive;
  if (info.TotalLength >= 1200) return P2PTrafficClass::Bulk;
  return P2PTrafficClass::Normal;
}

}  // namespace morvane::p2p
